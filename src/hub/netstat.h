// The network status table netstat: one row per network with a JSON snapshot of its status
// figures, kept current by the status loop and read page by page through "/api/hub/netstat";
// and the three status figures that the network pages show as well (node counts, offline
// intervals, the latest unchanged run of status reports).
//
// Status reports are the node_stats rows of view tv (session "net:<number>@<receipt time>",
// one character per node position); node histories come from a NodeStatsCache.
//
// A pass of the loop reads the networks whose newest report is newer than their row (or that
// have none), 1000 at a time in name order, rewrites their rows one statement each, then
// clears the delete mark of rows whose network exists again and removes rows marked more than
// 3 days ago. Nothing here holds a transaction or a lock: each statement stands alone, so
// passes, page requests and the network and node deletes meet only in the database.
//
// Thread-safety: every function may be called from any thread; the pass is meant for the one
// loop task. Database failures are raised, except by updateNetStat, which returns them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "hub/node.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"
#include "tiller/arg/args.h"
#include "tiller/road.h"

namespace hub {

// s with the LIKE wildcards "%" and "_" and the escape "\" escaped, so that it matches itself.
std::string LikeText(std::string_view s);

// The newest report time of every network that has status reports, as a derived table with
// the columns num (the network number: the session after its first four characters and
// before the first "@") and lupd (the latest updated time). Join it on
// num=SUBSTRING(<network name>,3). num is cut to the 60 characters a session can hold after
// "net:": only a column that short gets the server's key on the derived table, without which
// every network is compared with every group.
inline constexpr char kLatestReports[] =
    "(SELECT LEFT(SUBSTRING_INDEX(SUBSTRING(session,5),'@',1),60) AS num,MAX(updated) AS lupd "
    "FROM tv WHERE prop='node_stats' GROUP BY num)";

// One network's status snapshot while it is computed.
struct netStat {
  std::string NetID;
  std::string Title;      // carried, written nowhere
  std::string MasterVer;  // "app:<app_ver>,mcu:<mcu_ver>" of the root, or "-"
  std::int64_t Owner = 0;
  int Disable = 0;  // nodes not networked (parent -1)
  int Offline = 0;  // networked nodes whose online is "0"
  int Online = 0;   // networked nodes whose online is "1"
  int LongOffCnt = 0;
  int ShortOffCnt = 0;
  std::int64_t LastRpt = 0;  // newest status report, Unix seconds
  std::int64_t UpTime = 0;   // seconds
  std::int8_t Deleted = 0;

  // The text of column stats: {"netid", "disable", "offline", "online", "long_off_cnt",
  // "short_off_cnt", "version", "updated" (LastRpt), "uptime"}.
  std::string MarshalJSON() const;

  // Recomputes the snapshot of NetID (Owner and LastRpt already set) and writes its row,
  // clearing its delete mark; nothing is written when the network no longer exists. Every read and
  // the write go through db, so that a transaction given here never waits on the pool. clock says
  // how old the latest run is.
  void Update(tabula::Operator& db, NodeStatsCache& histories, const platform::Clock& clock);
};

// The counts of networkSummary.
struct summary {
  std::int64_t Networks = 0;
  std::int64_t Nodes = 0;
  std::int64_t Online = 0;
  std::int64_t Offline = 0;
  std::int64_t Disable = 0;
};
// The networks named name (every one when empty) of owner (every owner below 1), and their
// nodes: all, networked and online "1", networked and online "0", not networked.
summary networkSummary(tabula::Operator& db, const std::string& name, std::int64_t owner);

// (long, short): the offline intervals of the non-root nodes of network name that end at or
// after the start of the root's current state, longer than 30 s and at most 30 s. The root is
// the node whose node_type is the text "0" (the highest node number when several). (0, 0)
// without a root or without a root history.
std::pair<int, int> netOfflineCount(tabula::Operator& db, NodeStatsCache& histories,
                                    const std::string& name);

// The latest unchanged run among the 9 newest status reports of network name.
struct lastStats {
  platform::Clock::TimePoint Created;  // earliest created of the run
  platform::Clock::TimePoint Updated;  // latest updated of the run
  std::string Value;
};
// nullopt when the network has no status report.
std::optional<lastStats> netLastStats(tabula::Operator& db, const std::string& name);
// The running time of a run: its whole seconds from Created to Updated when no node of it is
// offline ("0") and it was updated less than 180 s before now; nullopt otherwise.
std::optional<std::chrono::seconds> RunningTime(const std::optional<lastStats>& run,
                                                platform::Clock::TimePoint now);

// The root's versions: mcu_ver and app_ver of the first node (by number) whose node_type
// reads as the number 0, when it has both and neither is empty.
struct versions {
  std::string Mcu;
  std::string App;
};
std::optional<versions> rootVersions(tabula::Operator& db, const std::string& name);

// One pass: (networks processed, error). A failure ends the pass at once, is reported with
// its stack and returned; the count then includes the whole failing batch. pause separates
// the batches.
std::pair<std::int64_t, gavel::Error> updateNetStat(
    tabula::DB& db, NodeStatsCache& histories, const platform::Clock& clock,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// The status loop "netstat-loop", built stopped: a pass 9 s after its start, then 3 s after a
// pass that did work and 30 s after an idle one, each followed by the record
// "updateNetStat: processed=...; err=...". db is asked at each pass.
std::unique_ptr<platform::PeriodicTask> UpdateNetStat(
    std::function<tabula::DB&()> db, NodeStatsCache& histories,
    const platform::Clock& clock = platform::SystemClock());
// The process's loop, on the package's handle and node-history cache.
std::unique_ptr<platform::PeriodicTask> UpdateNetStat();

// The page of netstat rows after the key (updated in Unix milliseconds, then name), at most
// 1000, as reply rows; null when none follows. updated 0 first removes every row marked
// deleted.
platform::Json netStatPage(tabula::Operator& db, std::int64_t updated, const std::string& name);

tiller::ActionResult apiNetStat(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                platform::http::Request& r);

}  // namespace hub
