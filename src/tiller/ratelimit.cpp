/*
 * Refills on demand instead of by timer: Allow and Tokens read the clock, then credit the elapsed
 * time under the lock.
 */
#include "tiller/ratelimit.h"

#include <algorithm>

namespace tiller {

TokenBucket::TokenBucket(double rate, double burst, Clock clock)
    : rate_(rate > 0 ? rate : 0),
      burst_(std::max(burst, 1.0)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(burst_),
      last_(clock_()) {}

void TokenBucket::Refill(std::chrono::steady_clock::time_point now) {
  // The clock is read before locking, so a thread may arrive with an older time than last_; it
  // adds nothing.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  // At rate 2, a quarter of a second adds 0.5 token.
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Allow() {
  const auto now = clock_();
  const std::lock_guard lock(mu_);
  Refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

double TokenBucket::Tokens() {
  const auto now = clock_();
  const std::lock_guard lock(mu_);
  Refill(now);
  return tokens_;
}

}  // namespace tiller
