/*
 * Turns a node's boot telemetry into daily counts of short and long reporting gaps, and deletes
 * counts that have aged out. A recount looks up the node and its version, takes its time window
 * from the row stored last, and walks the boots in order, handing each neighbouring pair to the
 * gap rule. That rule adds to a tally in memory, so no count is written before all the boots are
 * read. The tally is then split by kind and each half is written in its own transaction.
 */
#include "stats/status.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include "gavel/gavel.h"

namespace stats {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

// An exclusive limit: a gap of exactly 90 s is long.
constexpr auto kShortGap = 90s;
constexpr int kKeepDays = 90;

std::string DayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The local calendar date of t as a day of the civil calendar.
std::chrono::sys_days LocalDay(Clock::TimePoint t) {
  // The result stands for 00:00 UTC of the local date, not for local midnight. At UTC+8, 20:00 UTC
  // on 5 March is already 6 March locally and gives 00:00 UTC on 6 March.
  const std::tm tm = platform::LocalTm(t);
  return std::chrono::year_month_day(std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
}

// The counts of one recount by key: "low" or "up", the node key and the date.
class Tally {
 public:
  Tally(statusItem node, std::string nodeKey)
      : node_(std::move(node)), nodeKey_(std::move(nodeKey)) {}

  void Add(const char* prop, std::string date) {
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    const bool below = std::string_view(prop) == kBelow90;
    // The key takes its copy of date here, before date is moved into the item below.
    std::string key = std::string(below ? "low" : "up") + "_" + nodeKey_ + "_" + date;
    // A new entry starts as a copy of node_, whose Val is 0, which leaves just Prop and Date to
    // fill in.
    auto [it, fresh] = sums_.try_emplace(std::move(key), node_);
    if (fresh) {
      it->second.Prop = prop;
      it->second.Date = std::move(date);
    }
    it->second.Val += 1;
  }

  // The short counts, then the long ones, each in the byte order of their keys.
  std::pair<stateStatus, stateStatus> Split() const {
    std::pair<stateStatus, stateStatus> out;
    // The map's order puts "low" keys before "up" keys, and by date within each, as one tally has
    // a single node key.
    for (const auto& [key, item] : sums_) {
      (key.starts_with("low") ? out.first : out.second).push_back(item);
    }
    return out;
  }

 private:
  const statusItem node_;
  const std::string nodeKey_;
  std::map<std::string, statusItem> sums_;
};

// The interruption from one boot's last report to the next boot's first.
void CountGap(Tally& tally, Clock::TimePoint lastReport, Clock::TimePoint nextFirst) {
  if (nextFirst - lastReport < kShortGap) {
    tally.Add(kBelow90, platform::LocalDate(nextFirst));
    return;
  }
  // With local time at UTC, a gap from 5 March 23:59:00 to 7 March 10:00 has its first boundary at
  // 00:00 on 6 March, 60 s after the start, so that day gets a short count. The loop then adds a
  // long count for 7 March and stops, as 8 March lies past the end.
  std::chrono::sys_days boundary = LocalDay(lastReport) + std::chrono::days(1);
  tally.Add(boundary - lastReport < kShortGap ? kBelow90 : kOver90, DayText(boundary));
  for (boundary += std::chrono::days(1); boundary <= nextFirst; boundary += std::chrono::days(1)) {
    tally.Add(kOver90, DayText(boundary));
  }
}

void Recount(tabula::DB& db, std::string_view serial, const MasterVersion& masterVer) {
  std::optional<tabula::Record> node =
      tabula::Query(
          db,
          "SELECT network, node_no, JSON_UNQUOTE(JSON_EXTRACT(props, '$.mcu_ver')) AS mcu, "
          "JSON_UNQUOTE(JSON_EXTRACT(props, '$.app_ver')) AS app FROM node "
          "WHERE serial=? LIMIT 1",
          serial)
          .Next();
  if (!node) return;
  statusItem item;
  item.NetID = node->Str("network");
  item.SN = std::string(serial);
  item.NodeID = static_cast<std::uint8_t>(node->Int("node_no"));
  const auto [mcu, hasMcu] = node->NStr("mcu");
  const auto [app, hasApp] = node->NStr("app");
  // This call may raise, which ends the recount before any telemetry is read or count written.
  if (hasMcu && hasApp) item.Ver = masterVer(mcu, app);
  if (item.Ver.empty()) item.Ver = "-";

  // Newest means highest id, the row inserted last; an update of a stored count does not change
  // its id.
  std::optional<tabula::Record> newest =
      tabula::Query(db, "SELECT stats_date FROM stats_status WHERE sn=? ORDER BY id DESC LIMIT 1",
                    serial)
          .Next();
  // The filter is on updated, not created: a boot that began before that date but still reported
  // on it belongs to the window, and a gap can start from it.
  tabula::Rows boots = newest
                           ? tabula::Query(db,
                                           "SELECT created, updated FROM telemetry WHERE sn=? AND "
                                           "prop='sys_uptime' AND updated>=? ORDER BY created, id",
                                           serial, newest->Str("stats_date"))
                           : tabula::Query(db,
                                           "SELECT created, updated FROM telemetry WHERE sn=? AND "
                                           "prop='sys_uptime' ORDER BY created, id",
                                           serial);

  Tally tally(item,
              item.NetID + "_" + std::to_string(item.NodeID) + "_" + item.SN + "_" + item.Ver);
  std::optional<Clock::TimePoint> lastReport;
  tabula::FetchRow(boots, [&](const tabula::Record& r) {
    // The first boot in the window has no predecessor and only sets lastReport, so three boots
    // give two gaps and a single boot gives none.
    if (lastReport) CountGap(tally, *lastReport, r.Time("created"));
    lastReport = r.Time("updated");
    return true;
  });
  const auto [below, over] = tally.Split();
  Commit(below, db);
  Commit(over, db);
}

}  // namespace

void Commit(const stateStatus& items, tabula::DB& db) {
  if (items.empty()) return;
  tabula::Begin(db, [&](tabula::Tx& tx) {
    for (const statusItem& it : items) {
      // Val is bound twice, for the insert and for the update. The stored count is overwritten,
      // not added to, so repeating a recount over the same rows leaves the same numbers.
      tabula::Exec(tx,
                   "INSERT INTO stats_status (netid, nodeid, sn, ver, prop, val, stats_date) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE val=?",
                   it.NetID, it.NodeID, it.SN, it.Ver, it.Prop, it.Val, it.Date, it.Val);
    }
  });
}

void apDisconnectCount(tabula::DB& db, std::string_view serial, const MasterVersion& masterVer) {
  // Catching here lets the disconnect worker go on to its next serial after a failed one.
  gavel::Catch([&] { Recount(db, serial, masterVer); });
}

void clearApDisconnectCount(tabula::DB& db, const platform::Clock& clock) {
  gavel::Catch([&] {
    // The comparison below is strict, so the cutoff day itself stays: on 31 March 2024 the cutoff
    // is 1 January, and counts dated 31 December or earlier go.
    const std::string before =
        platform::LocalDate(platform::AddLocal(clock.Now(), 0, 0, -kKeepDays));
    tabula::Exec(db, "DELETE FROM stats_status WHERE prop IN (?, ?) AND stats_date<?", kBelow90,
                 kOver90, before);
  });
}

}  // namespace stats
