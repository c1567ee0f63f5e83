#include "platform/cache/sweep.h"

#include <mutex>
#include <unordered_set>

namespace platform {
namespace {

struct Enrolled {
  std::mutex mu;
  std::unordered_set<Expiring*> caches;  // guarded by mu
};

// Never destroyed: caches held by function-local statics withdraw during the process's exit.
Enrolled& Registry() {
  static Enrolled* const registry = new Enrolled;
  return *registry;
}

}  // namespace

void Enrol(Expiring* cache) {
  Enrolled& r = Registry();
  const std::lock_guard lock(r.mu);
  r.caches.insert(cache);
}

void Withdraw(Expiring* cache) {
  Enrolled& r = Registry();
  const std::lock_guard lock(r.mu);
  r.caches.erase(cache);
}

std::size_t SweepCaches() {
  Enrolled& r = Registry();
  const std::lock_guard lock(r.mu);
  for (Expiring* cache : r.caches) cache->DeleteExpired();
  return r.caches.size();
}

}  // namespace platform
