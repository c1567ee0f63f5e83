// Timed load over keep-alive connections, for the standalone load drivers in bench/: each
// connection sends its requests back to back until the time is up, and the answers and
// latencies of all of them are gathered. Drive blocks until every connection is done; the
// callbacks run on the connections' threads at once and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client/raw_client.h"

namespace support::http {

struct LoadResult {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  std::vector<double> latencies;  // ms, one per answered request
  double seconds = 0;             // from the first request until every connection ended
};

// Opens conns connections to 127.0.0.1:port; connection c sends request(c, i) for i = 0, 1, ...
// and reads each response, which good(response) judges, for the given time. A connection that
// fails counts once as failed, and its error is written to standard error.
inline LoadResult Drive(int port, int conns, std::chrono::seconds duration,
                        const std::function<std::string(int c, std::int64_t i)>& request,
                        const std::function<bool(const Response&)>& good) {
  using Clock = std::chrono::steady_clock;
  LoadResult out;
  std::mutex mu;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      std::int64_t ok = 0;
      std::int64_t failed = 0;
      try {
        RawClient client(port, std::chrono::seconds(60));
        for (std::int64_t i = 0; Clock::now() < end; ++i) {
          const std::string bytes = request(c, i);
          const Clock::time_point t0 = Clock::now();
          client.Send(bytes);
          const Response r = client.ReadResponse();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          ++(good(r) ? ok : failed);
        }
      } catch (const std::exception& e) {
        ++failed;
        const std::lock_guard lock(mu);
        std::cerr << "connection " << c << ": " << e.what() << "\n";
      }
      const std::lock_guard lock(mu);
      out.ok += ok;
      out.failed += failed;
      out.latencies.insert(out.latencies.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

}  // namespace support::http
