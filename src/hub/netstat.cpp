/*
 * Refreshes a stored status row per network and serves the rows in pages. The loop task runs
 * updateNetStat, which selects networks whose reports have moved on and lets Update collect
 * versions, node counts, offline intervals and running time from the helper queries before one
 * upsert. The lastrpt stored by that upsert takes the network out of the next selection.
 * netStatPage reads the same table independently, keyed by update time and name.
 */
#include "hub/netstat.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "osprey/log.h"
#include "tiller/reply.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
using tiller::arg::Get;

constexpr std::int64_t kBatch = 1000;
constexpr std::int64_t kPageRows = 1000;
constexpr auto kShortOff = 30s;
constexpr auto kRunFresh = 180s;
constexpr int kRunReports = 9;
// Keys of a page outside this range read as its bound: every row lies inside it, and the
// bound still converts to a date-time without overflow.
constexpr std::int64_t kKeyBoundMs = 8'000'000'000'000;

// The network number of a name: without its leading "B:".
std::string_view Number(std::string_view name) {
  if (name.starts_with("B:")) name.remove_prefix(2);
  return name;
}

// The networks that need a new snapshot after name after, in name order. A network without
// a row always does; one with a row when its newest report is newer than the row's.
constexpr char kSelect[] =
    "SELECT w.name,w.title,w.owner,IFNULL(FLOOR(UNIX_TIMESTAMP(r.lupd)),0) AS lupd "
    "FROM network w LEFT JOIN netstat s ON s.name=w.name LEFT JOIN ";
// Both sides of the comparison are whole seconds: without FLOOR a report at 10.4 s would stay
// newer than the stored 10 and its network would be selected again on each pass. Networks without
// reports read as 0, so 0>0 leaves them out once they have a row.
constexpr char kSelectTail[] =
    " r ON r.num=SUBSTRING(w.name,3) WHERE w.name>? AND "
    "(s.name IS NULL OR IFNULL(FLOOR(UNIX_TIMESTAMP(r.lupd)),0)>s.lastrpt) "
    "ORDER BY w.name LIMIT ?";

// Written only while the network exists: its row is read with a shared lock, so a network
// deletion either waits for the write (and then marks the row) or has committed before it
// (and nothing is written). A row written for a network deleted since its batch was read
// would otherwise stay unmarked for ever.
constexpr char kUpsert[] =
    "INSERT INTO netstat (name,stats,uptime,lastrpt,deleted) SELECT name,?,?,?,0 FROM network "
    "WHERE name=? LOCK IN SHARE MODE ON DUPLICATE KEY UPDATE stats=?,uptime=?,lastrpt=?,deleted=0";

// The whole seconds of a duration, fraction dropped.
std::int64_t Seconds(platform::Clock::TimePoint::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Puts a backslash before each special byte: a_b% becomes a\_b\%. Quotes stay as they are, so bind
// the result as a value.
std::string LikeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Title and Owner are left out; netStatPage takes them from network, so they are as current as the
// read, not the snapshot.
std::string netStat::MarshalJSON() const {
  const platform::Json j = {
      {"netid", NetID},       {"disable", Disable},         {"offline", Offline},
      {"online", Online},     {"long_off_cnt", LongOffCnt}, {"short_off_cnt", ShortOffCnt},
      {"version", MasterVer}, {"updated", LastRpt},         {"uptime", UpTime}};
  return platform::WriteJson(j);
}

void netStat::Update(tabula::Operator& db, NodeStatsCache& histories,
                     const platform::Clock& clock) {
  const std::optional<versions> v = rootVersions(db, NetID);
  MasterVer = v ? "app:" + v->App + ",mcu:" + v->Mcu : "-";
  const summary s = networkSummary(db, NetID, Owner);
  Online = static_cast<int>(s.Online);
  Offline = static_cast<int>(s.Offline);
  Disable = static_cast<int>(s.Disable);
  std::tie(LongOffCnt, ShortOffCnt) = netOfflineCount(db, histories, NetID);
  const std::optional<std::chrono::seconds> up = RunningTime(netLastStats(db, NetID), clock.Now());
  UpTime = up ? up->count() : 0;
  const std::string stats = MarshalJSON();
  // Four values fill the insert, three repeat the figures for an existing row. LastRpt is the time
  // read with the batch, so a report arriving meanwhile in a later second is newer than the row
  // and gets the network selected again.
  tabula::Exec(db, kUpsert, stats, UpTime, LastRpt, NetID, stats, UpTime, LastRpt);
}

summary networkSummary(tabula::Operator& db, const std::string& name, std::int64_t owner) {
  std::string where;
  std::vector<tabula::Value> args;
  // Adds a condition with its value, keeping placeholders and args in step. Both queries below use
  // the alias w and share them.
  const auto add = [&](std::string_view cond, tabula::Value v) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  if (!name.empty()) add("w.name=?", name);
  if (owner >= 1) add("w.owner=?", owner);
  summary out;
  db.QueryRowValues({}, "SELECT COUNT(*) FROM network w" + where, args).Scan(out.Networks);
  if (out.Networks == 0) return out;
  // A networked node without an online property compares as NULL, which SUM skips. Five nodes, two
  // online, one offline, one with parent -1 and one without the property, give 5, 2, 1, 1. IFNULL
  // covers the NULL sums when there are no nodes.
  db.QueryRowValues({},
                    "SELECT COUNT(*),IFNULL(SUM(n.parent<>-1 AND "
                    "JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online'))='1'),0),"
                    "IFNULL(SUM(n.parent<>-1 AND "
                    "JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online'))='0'),0),"
                    "IFNULL(SUM(n.parent=-1),0) "
                    "FROM node n JOIN network w ON w.name=n.network" +
                        where,
                    args)
      .Scan(out.Nodes, out.Online, out.Offline, out.Disable);
  return out;
}

std::pair<int, int> netOfflineCount(tabula::Operator& db, NodeStatsCache& histories,
                                    const std::string& name) {
  std::string root;
  std::vector<std::string> others;
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT serial,JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_type')) "
                                 "AS node_type FROM node WHERE network=? ORDER BY node_no",
                                 name),
                   [&](const tabula::Record& row) {
                     std::string serial = row.Str("serial");
                     // The swap hands back the previous root, which then joins the others. Nodes
                     // a, b, c of types 0, 1, 0 end with root c and others b, a; the first swap
                     // yields an empty text, dropped below.
                     if (row.Str("node_type") == "0") std::swap(root, serial);
                     if (!serial.empty()) others.push_back(std::move(serial));
                     return true;
                   });
  if (root.empty()) return {0, 0};
  const std::shared_ptr<const nodeStats> rootRuns = histories.Get(root);
  if (rootRuns->empty()) return {0, 0};
  // Histories are read as newest first, so the front run is the root's current state and its start
  // opens the window.
  const std::int64_t since = rootRuns->front().Created;
  int longs = 0;
  int shorts = 0;
  for (const std::string& serial : others) {
    // Held for the walk: the cache may drop its own reference meanwhile.
    const std::shared_ptr<const nodeStats> runs = histories.Get(serial);
    for (const nodeStat& run : *runs) {
      if (run.Stat == "1") continue;
      // Relies on that order to stop at the first offline run that ended before the window. A run
      // that began earlier counts in full: with since 100000, 90000 to 120000 is 30000 ms and
      // short.
      if (run.Updated < since) break;
      if (std::chrono::milliseconds(run.Updated - run.Created) <= kShortOff) {
        ++shorts;
      } else {
        ++longs;
      }
    }
  }
  return {longs, shorts};
}

std::optional<lastStats> netLastStats(tabula::Operator& db, const std::string& name) {
  std::optional<lastStats> run;
  // The newest row sets the value and older rows extend the run until one differs: 111, 111, 101,
  // 111 gives a run of two. The "@" keeps network 12 from matching the sessions of 123.
  tabula::FetchRow(
      tabula::Query(db,
                    "SELECT val,created,updated FROM tv WHERE prop='node_stats' AND session "
                    "LIKE ? ORDER BY created DESC LIMIT ?",
                    "net:" + LikeText(Number(name)) + "@%", kRunReports),
      [&run](const tabula::Record& row) {
        const std::string value = row.Str("val");
        if (run && value != run->Value) return false;
        const platform::Clock::TimePoint created = row.Time("created");
        const platform::Clock::TimePoint updated = row.Time("updated");
        if (!run) {
          run = lastStats{created, updated, value};
          return true;
        }
        // Rows are ordered by created alone, so the latest updated must be found by comparing.
        run->Created = std::min(run->Created, created);
        run->Updated = std::max(run->Updated, updated);
        return true;
      });
  return run;
}

std::optional<std::chrono::seconds> RunningTime(const std::optional<lastStats>& run,
                                                platform::Clock::TimePoint now) {
  // The check for an absent run must come first, as the others read it. A run from 10:00:00 to
  // 10:05:30 gives 330 s at 10:08:00; at 10:08:30 it is 180 s old and gives nullopt.
  if (!run || run->Value.find('0') != std::string::npos || now - run->Updated >= kRunFresh)
    return std::nullopt;
  return std::chrono::seconds(Seconds(run->Updated - run->Created));
}

std::optional<versions> rootVersions(tabula::Operator& db, const std::string& name) {
  std::optional<std::string> mcu;
  std::optional<std::string> app;
  // A node_type compared with a number reads as one, as the other root look-ups read it.
  const bool found =
      db.QueryRow(
            "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.mcu_ver')),"
            "JSON_UNQUOTE(JSON_EXTRACT(props,'$.app_ver')) FROM node WHERE network=? AND "
            "JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_type'))=0 ORDER BY node_no LIMIT 1",
            name)
          .Scan(mcu, app);
  // NULL columns leave the optionals empty. If the first root lacks a version, no later root is
  // tried.
  if (!found || !mcu || !app || mcu->empty() || app->empty()) return std::nullopt;
  return versions{std::move(*mcu), std::move(*app)};
}

std::pair<std::int64_t, gavel::Error> updateNetStat(tabula::DB& db, NodeStatsCache& histories,
                                                    const platform::Clock& clock,
                                                    std::chrono::milliseconds pause) {
  // Kept outside the guarded call so that the count survives a failure.
  std::int64_t count = 0;
  const gavel::Error err = gavel::Catch([&] {
    // Batches advance by name: a network leaves the selection once its row is written, so a
    // running offset would skip networks that still need a snapshot.
    const std::string select = std::string(kSelect) + kLatestReports + kSelectTail;
    std::string after;
    for (;;) {
      const tabula::Records batch = tabula::FetchRows(tabula::Query(db, select, after, kBatch));
      if (batch.empty()) break;
      count += static_cast<std::int64_t>(batch.size());
      for (const tabula::Record& row : batch) {
        netStat s;
        s.NetID = row.Str("name");
        s.Title = row.Str("title");
        s.Owner = row.Int("owner");
        s.LastRpt = row.Int("lupd");
        s.Update(db, histories, clock);
      }
      // A short batch was the rest of the selection.
      if (static_cast<std::int64_t>(batch.size()) < kBatch) break;
      // 2500 stale networks come as batches of 1000, 1000 and 500; with exactly 2000, a third
      // query finds nothing and ends the loop.
      after = batch.back().Str("name");
      std::this_thread::sleep_for(pause);
    }
    // Covers marked rows whose network exists but had no newer report to select it. This must
    // precede the DELETE, which could otherwise remove such a row by age.
    tabula::Exec(db,
                 "UPDATE netstat s JOIN network w ON w.name=s.name SET s.deleted=0 "
                 "WHERE s.deleted<>0");
    // DATEDIFF compares calendar dates, not hours: a marked row updated on the 1st at 23:59 stays
    // through the 4th and goes on the 5th.
    tabula::Exec(db, "DELETE FROM netstat WHERE deleted<>0 AND DATEDIFF(?,updated)>3",
                 platform::LocalDateTimeMs(clock.Now()));
  });
  return {count, err};
}

// The task holds histories and clock by reference, so both must outlive it.
std::unique_ptr<platform::PeriodicTask> UpdateNetStat(std::function<tabula::DB&()> db,
                                                      NodeStatsCache& histories,
                                                      const platform::Clock& clock) {
  return std::make_unique<platform::PeriodicTask>(
      "netstat-loop", 9s, 3s,
      [db = std::move(db), &histories, &clock]() -> platform::PeriodicTask::Duration {
        std::pair<std::int64_t, gavel::Error> pass;
        // Without a handle yet the pass fails like any other: reported, then the idle wait.
        if (gavel::Error early =
                gavel::Catch([&] { pass = updateNetStat(db(), histories, clock); }))
          pass.second = early;
        osprey::Log("updateNetStat: processed={{cnt}}; err={{err}}", "cnt", pass.first, "err",
                    pass.second.Text());
        // The count alone sets the wait: a failure inside a batch has already counted it and
        // retries after 3 s, while one in the first selection leaves 0 and waits 30 s.
        return pass.first == 0 ? 30s : 3s;
      });
}

std::unique_ptr<platform::PeriodicTask> UpdateNetStat() {
  return UpdateNetStat([]() -> tabula::DB& { return DB(); }, nodeStatsCache());
}

platform::Json netStatPage(tabula::Operator& db, std::int64_t updated, const std::string& name) {
  if (updated == 0) tabula::Exec(db, "DELETE FROM netstat WHERE deleted=1");
  const std::string key = platform::LocalDateTimeMs(
      platform::FromUnixMs(std::clamp(updated, -kKeyBoundMs, kKeyBoundMs)));
  platform::Json rows = nullptr;
  // The name breaks ties: if 1200 rows share one update time, the first page ends at the 1000th
  // name and the next continues with the other 200. The LEFT JOIN keeps rows whose network is
  // gone, with an empty title and owner 0, so readers can see the deleted mark.
  tabula::FetchRow(
      tabula::Query(db,
                    "SELECT s.name,IFNULL(w.title,'') AS title,s.stats,s.uptime,s.lastrpt,"
                    "s.updated,IFNULL(w.owner,0) AS owner,s.deleted FROM netstat s "
                    "LEFT JOIN network w ON w.name=s.name "
                    "WHERE s.updated>? OR (s.updated=? AND s.name>?) "
                    "ORDER BY s.updated,s.name LIMIT ?",
                    key, key, name, kPageRows),
      [&rows](const tabula::Record& row) {
        rows.push_back({{"name", row.Str("name")},
                        {"title", row.Str("title")},
                        {"stats", row.Str("stats")},
                        {"uptime", row.Int("uptime")},
                        {"lastrpt", row.Int("lastrpt")},
                        {"updated", platform::UnixMs(row.Time("updated"))},
                        {"owner", row.Int("owner")},
                        {"deleted", row.Int("deleted")}});
        return true;
      });
  return rows;
}

tiller::ActionResult apiNetStat(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  return tiller::Reply(200).WithData(
      netStatPage(DB(), Get<std::int64_t>(bag, "updated"), Get<std::string>(bag, "name")));
}

}  // namespace hub
