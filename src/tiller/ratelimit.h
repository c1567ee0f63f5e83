// A token bucket: admission at a steady rate with bursts up to a capacity. The bucket starts
// full; each admitted event takes one token; tokens come back at `rate` per second up to
// `burst`. Safe for concurrent use (one lock per bucket, held for a few arithmetic steps).
// The clock is injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace tiller {

class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // rate: tokens per second (> 0); burst: capacity (>= 1; smaller values are taken as 1).
  TokenBucket(double rate, double burst, Clock clock = nullptr);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token; false when none is available (nothing is taken then).
  bool Allow();
  // The tokens available now (refilled to the present).
  double Tokens();

 private:
  void Refill(std::chrono::steady_clock::time_point now);

  const double rate_;
  const double burst_;
  Clock clock_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tiller
