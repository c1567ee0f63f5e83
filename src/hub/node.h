// The nodes of every owner as the dashboard shows them: the paged node list, one node's
// detail, and node status histories rebuilt from the status reports of a network's root
// ("node_stats" telemetry rows, one character per node position) and kept 60 s in the
// node-history cache.
//
// Thread-safety: NodeStatsCache is safe for concurrent use without external synchronisation
// (the generic cache serialises its reads and stores; loads run outside its lock, and two
// loads of one network store the same histories, the later store winning). The other
// functions keep no state. Database failures are raised, except inside the history loader,
// which logs them and loads nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "hub/hub.h"
#include "nimbus/l10n.h"
#include "platform/cache/cache.h"
#include "platform/clock/clock.h"
#include "tabula/tabula.h"

namespace hub {

// One run of a node's state: the state character ("1" online, "0" offline or silent, "-" not
// reported, or as reported), the created time of its first report and the updated time of its
// last one, in milliseconds since the epoch.
struct nodeStat {
  std::string Stat;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;

  bool operator==(const nodeStat&) const = default;
};
// A node's runs, newest first.
using nodeStats = std::vector<nodeStat>;
// [{"stat", "created", "updated"}, ...]; [] when empty.
platform::Json ToJson(const nodeStats& stats);

// Serial -> history. A miss loads the whole network of the serial with one query for its
// nodes and one for its root's reports, and stores the history of every node that got a run
// (60 s from the store; reads do not extend it). Nothing is stored for a serial without runs,
// so its next read loads again; concurrent misses each load. Entries are only replaced, never
// swept: an expired one reads as missing.
class NodeStatsCache {
 public:
  static constexpr std::chrono::seconds kLifetime{60};
  // A gap from one report's end to the next one's start of this much or more is a silence.
  static constexpr std::int64_t kSilenceMs = 90'000;

  // db is asked at each load; clock says when entries were stored and when they are read.
  explicit NodeStatsCache(std::function<tabula::DB&()> db,
                          const platform::Clock& clock = platform::SystemClock());
  NodeStatsCache(const NodeStatsCache&) = delete;
  NodeStatsCache& operator=(const NodeStatsCache&) = delete;

  // The history stored under serial exactly as given (loaded on a miss); empty when the
  // node has none or the load failed.
  std::shared_ptr<const nodeStats> Get(const std::string& serial);

 private:
  using Cache = platform::Cache<std::string, std::shared_ptr<const nodeStats>>;
  std::optional<Cache::Loaded> Load(const std::string& serial);

  const std::function<tabula::DB&()> db_;
  const platform::Clock& clock_;
  Cache cache_;  // last: its loader reads the members above
};

// The process's node-history cache on the package's handle (made at its first use).
NodeStatsCache& nodeStatsCache();
// The node's history from the process's cache.
std::shared_ptr<const nodeStats> getNodeStats(const std::string& serial);

// One page of the nodes of every owner (uid 1 or more: only that owner's networks) whose
// serial or network title contains query, or whose network is query ("B:" added when it lacks
// it), in serial order; rows {"serial", "stats", "title"}.
pageData nodeList(tabula::Operator& db, const std::string& query, std::int64_t uid, Page page);

// The detail {"base", "log", "inspect"} of the node with serial (in its canonical text).
// Raises the replies 404 "invalid_node" (no such node) and, for uid 1 or more, 403
// "not_node_owner" (another owner's network); a latest telemetry value that is not an integer
// raises a failure.
platform::Json nodeDetail(tabula::Operator& db, NodeStatsCache& histories,
                          const std::string& serial, std::int64_t uid,
                          const nimbus::Localizer& loc);

}  // namespace hub
