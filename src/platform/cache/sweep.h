// The one expiry sweep of every cache in the process: a cache that wants its expired
// entries removed enrols here instead of running a thread of its own, and one periodic task
// of the service (started from its task list) calls SweepCaches. A cache that no one reads
// costs nothing between sweeps.
//
// Thread-safety: every function is safe for concurrent use. A sweep holds the enrolment
// lock while it visits the caches, so Withdraw (a cache's destructor) waits for a sweep in
// progress and a withdrawn cache is never visited again. A cache must not enrol or withdraw
// while holding its own lock (a sweep takes that lock under the enrolment lock).
#pragma once

#include <cstddef>

namespace platform {

class Expiring {
 public:
  // Removes the entries whose expiry has passed; never raises.
  virtual void DeleteExpired() = 0;

 protected:
  ~Expiring() = default;
};

void Enrol(Expiring* cache);
void Withdraw(Expiring* cache);
// Runs DeleteExpired on every enrolled cache; returns how many were visited.
std::size_t SweepCaches();

}  // namespace platform
