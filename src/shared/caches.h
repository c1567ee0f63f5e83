// The shared in-memory caches of the service: network owners and node-number sets for the
// heartbeat road, short-lived pages of the list APIs, property locks, firmware versions and
// user names from the central service, topologies, node counts and the status-report
// throttle. All are platform::Cache instances with their own lifetimes, in the one expiry sweep.
//
// Four caches fill themselves on a miss. Their loaders run on the reading thread outside
// the cache's lock; a loader that fails logs the failure with its call stack and stores
// nothing, so the read is a miss and the next read loads again. The one answer that is no
// failure is the central service's 404 for a version pair: fwVerCache keeps it for a while.
// netOwnerCache never stores a miss (an unknown network is looked up on every read);
// netNodesCache stores an empty set. The two loaders that ask the central service issue a
// fresh service token for each load.
//
// Thread-safety: every cache is safe for concurrent use; values are immutable once stored
// (large ones are shared_ptr<const ...>). Shared() is made at its first call and lives as
// long as the process; the loaders read the database handle, the token store and the
// central-service client at load time, so they must be set up before the first load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrium/client.h"
#include "platform/cache/cache.h"
#include "set/set.h"
#include "shared/node.h"
#include "tabula/tabula.h"

// A page of the network list; the network record's header declares it.
namespace network {
struct netList;
}

namespace shared {

template <typename K, typename V>
using Cache = platform::Cache<K, V>;

class Caches {
 public:
  using Clock = std::chrono::steady_clock;

  // What the loaders use, asked at each load.
  struct Deps {
    std::function<tabula::DB&()> db;
    // A fresh service token of this service (administrator role, account 1, app "vantor").
    std::function<std::string()> serviceToken;
    std::function<const atrium::Client&()> central;
    std::function<Clock::time_point()> now;  // null: the steady clock
    bool expiry_tasks = true;                // in the sweep; tests that drive the clock: off
  };

  explicit Caches(Deps deps);
  Caches(const Caches&) = delete;
  Caches& operator=(const Caches&) = delete;

 private:
  const Deps deps_;  // first: the loaders below read it

 public:
  // "<app %d.%d.%d>\n<mcu %d.%d.%d>" -> master firmware version; 24 h, renewed by reads.
  // nullopt: the central service knows none (404), kept 5 minutes, not renewed by reads.
  Cache<std::string, std::optional<std::string>> fwVerCache;
  // "<filter JSON>_<size>_<offset>" -> page; 2 s.
  Cache<std::string, std::shared_ptr<const nodeList>> nodeListCache;
  // network -> owner's user id; 30 s; an unknown network is not stored.
  Cache<std::string, std::uint64_t> netOwnerCache;
  // "<filter JSON>_<page>_<size>" -> page; 2 s.
  Cache<std::string, std::shared_ptr<const network::netList>> netListCache;
  // network -> node numbers as decimal texts; 60 s, renewed by reads.
  Cache<std::string, std::shared_ptr<const set::Set>> netNodesCache;
  // "<account>:<network text>" -> counts; no default lifetime (stored for 2 s).
  Cache<std::string, std::shared_ptr<const std::vector<nodeCount>>> netStatCache;
  // serial -> locked property keys; no default lifetime (stored for the lock's duration).
  Cache<std::string, std::shared_ptr<const set::Set>> propLockCache;
  // network -> time of the last status report, Unix milliseconds; 3 s.
  Cache<std::string, std::int64_t> statRptCache;
  // "<owner filter>:<network>" -> topology; 3 s. The filter is part of the key, so an entry
  // is only served to callers whose owner condition computed the same rows.
  Cache<std::string, std::shared_ptr<const Topology>> topoCache;
  // user id -> {"login", "name"}; 1 h.
  Cache<std::int64_t, std::shared_ptr<const UserInfo>> userInfoCache;
};

// The key of fwVerCache for an app and an MCU version, each as major, minor, patch.
std::string FwVerKey(int appMajor, int appMinor, int appPatch, int mcuMajor, int mcuMinor,
                     int mcuPatch);

// The process's caches: loaders on database::GetDB(), tilleraux::CreateToken and
// atrium::Default().
Caches& Shared();

inline auto& fwVerCache() { return Shared().fwVerCache; }
inline auto& nodeListCache() { return Shared().nodeListCache; }
inline auto& netOwnerCache() { return Shared().netOwnerCache; }
inline auto& netListCache() { return Shared().netListCache; }
inline auto& netNodesCache() { return Shared().netNodesCache; }
inline auto& netStatCache() { return Shared().netStatCache; }
inline auto& propLockCache() { return Shared().propLockCache; }
inline auto& statRptCache() { return Shared().statRptCache; }
inline auto& topoCache() { return Shared().topoCache; }
inline auto& userInfoCache() { return Shared().userInfoCache; }

}  // namespace shared
