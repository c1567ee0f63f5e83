/*
 * Answers the dashboard's network requests from live queries. apiNetwork branches on the "net"
 * argument: with it, networkDetail combines the topology with the latest report run; without it,
 * networkList counts the matches, reads one page and then works out the figures row by row. Those
 * figures come from the same helpers that fill the netstat table, but the stored snapshots are not
 * read here. The handlers supply the process's database handle, clock and history cache, which the
 * inner functions take as parameters.
 */
#include "hub/network.h"

#include <utility>
#include <vector>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "hub/netstat.h"
#include "nimbus/l10n.h"
#include "nimbus/util.h"
#include "proj/topo.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"

namespace hub {
namespace {

using platform::Json;
using tiller::arg::Get;

// The local date-time text of a report time, or "-" without one.
std::string ReportTime(std::optional<platform::Clock::TimePoint> t) {
  return t ? platform::LocalDateTime(*t) : "-";
}

// The entries of list and the number of nodes in them, every subtree counted whole.
std::pair<Json, std::size_t> Listed(const std::vector<shared::Topo>& list) {
  Json out = Json::array();
  std::size_t nodes = 0;
  for (const shared::Topo& t : list) {
    out.push_back(t.ToJson());
    nodes += proj::Len(t);
  }
  return {std::move(out), nodes};
}

// The WHERE part of the network list and its values.
std::string ListWhere(const std::string& title, std::int64_t owner, std::int64_t alive,
                      const platform::Clock& clock, std::vector<tabula::Value>& args) {
  // Values must be appended to args in the order in which their placeholders enter the text.
  std::string where;
  const auto add = [&where](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  // "B:12" matches that exact name and searches no titles, whereas "12" finds the network B:12 as
  // well as titles containing 12.
  if (title.starts_with("B:")) {
    add("w.name=?");
    args.emplace_back(title);
  } else if (!title.empty()) {
    add("(w.name=? OR w.title LIKE ?)");
    args.emplace_back("B:" + title);
    args.emplace_back("%" + LikeText(title) + "%");
  }
  if (owner >= 1) {
    add("w.owner=?");
    args.emplace_back(owner);
  }
  // This condition names r, so the caller must join the reports under the same alive test.
  // Networks without a report have a NULL lupd and drop out.
  if (alive > 1) {
    add("r.lupd>=?");
    // The current day counts as one: alive 7 on the 10th goes back 6 days to the 4th, and the bare
    // date means its midnight.
    const auto from = platform::AddLocal(clock.Now(), 0, 0, -static_cast<int>(alive - 1));
    args.emplace_back(platform::LocalDate(from));
  }
  return where;
}

}  // namespace

// Larger units are taken out by division and remainder: 93784 s is 1 day, 26 % 24 = 2 hours and
// 1563 % 60 = 3 minutes, so "1d 2h 3m". Zero units stay, as in "1h 0m".
std::string WorkTime(std::chrono::seconds d) {
  const std::int64_t s = d.count();
  if (s < 60) return platform::Sprintf("%ds", s);
  const std::string minutes = platform::Sprintf("%dm", s / 60 % 60);
  if (s < 3600) return minutes;
  if (s < 86400) return platform::Sprintf("%dh %s", s / 3600, minutes);
  return platform::Sprintf("%dd %dh %s", s / 86400, s / 3600 % 24, minutes);
}

std::optional<Json> networkDetail(tabula::Operator& db, const platform::Clock& clock,
                                  const std::string& name, std::int64_t owner) {
  std::string title;
  const bool found =
      owner >= 1 ? db.QueryRow("SELECT title FROM network WHERE name=? AND owner=?", name, owner)
                       .Scan(title)
                 : db.QueryRow("SELECT title FROM network WHERE name=?", name).Scan(title);
  if (!found) return std::nullopt;
  // One run feeds both "updated" and "work_time". A stale run or one with an offline node still
  // shows its report time, but its work time is "-".
  const std::optional<lastStats> run = netLastStats(db, name);
  const auto [tree, waif] = proj::GetTopo(name, 0, db);
  auto [treeJson, treeCnt] = Listed(tree);
  auto [waifJson, waifCnt] = Listed(waif);
  const std::optional<std::chrono::seconds> up = RunningTime(run, clock.Now());
  return Json{{"netid", name},
              {"title", title},
              {"updated", ReportTime(run ? std::optional(run->Updated) : std::nullopt)},
              {"tree", std::move(treeJson)},
              {"waif", std::move(waifJson)},
              {"work_time", up ? WorkTime(*up) : "-"},
              {"tree_cnt", treeCnt},
              {"waif_cnt", waifCnt}};
}

pageData networkList(tabula::Operator& db, NodeStatsCache& histories, const MasterVersion& version,
                     const platform::Clock& clock, const std::string& title, std::int64_t owner,
                     std::int64_t alive, Page page) {
  std::vector<tabula::Value> args;
  const std::string where = ListWhere(title, owner, alive, clock, args);
  const std::string reports =
      std::string(" LEFT JOIN ") + kLatestReports + " r ON r.num=SUBSTRING(w.name,3)";
  pageData out;
  // Only the activity filter needs the reports to count.
  db.QueryRowValues({}, "SELECT COUNT(*) FROM network w" + (alive > 1 ? reports : "") + where, args)
      .Scan(out.Total);
  if (out.Total == 0) return out;
  // Added after the count, whose text has no placeholders for them; limit goes before offset to
  // suit kPageSql.
  args.emplace_back(page.limit);
  args.emplace_back(page.offset);
  const tabula::Records rows =
      tabula::FetchRows(tabula::QueryValues(db,
                                            "SELECT w.name,w.title,w.owner,r.lupd FROM network w" +
                                                reports + where + " ORDER BY w.name" + kPageSql,
                                            args));
  // Total was above 0, so the offset lies past the last match, for example 60 with 45 networks;
  // Total is still returned.
  if (rows.empty()) {
    out.List = nullptr;
    return out;
  }
  for (const tabula::Record& row : rows) {
    const std::string name = row.Str("name");
    // The calls from here on send several queries per row, so the cost of a page grows with its
    // limit.
    const summary s = networkSummary(db, name, owner);
    const auto [longs, shorts] = netOfflineCount(db, histories, name);
    std::string ver;
    // A root without versions and an empty answer from version both leave ver empty, shown as "-".
    if (const std::optional<versions> v = rootVersions(db, name)) ver = version(v->Mcu, v->App);
    const auto [lupd, reported] = row.NTime("lupd");
    out.List.push_back({{"netid", name},
                        {"title", row.Str("title")},
                        {"online", s.Online},
                        {"offline", s.Offline},
                        {"disable", s.Disable},
                        {"updated", ReportTime(reported ? std::optional(lupd) : std::nullopt)},
                        {"owner", row.Str("owner")},
                        {"version", ver.empty() ? "-" : ver},
                        {"short_off_cnt", shorts},
                        {"long_off_cnt", longs}});
  }
  return out;
}

// "dev_cnt" can exceed the sum of the three state counts, because networked nodes without an
// online value are in none of them.
Json netSummary(tabula::Operator& db, std::int64_t owner) {
  const summary s = networkSummary(db, "", owner);
  return {{"proj_cnt", s.Networks},
          {"dev_cnt", s.Nodes},
          {"on_cnt", s.Online},
          {"off_cnt", s.Offline},
          {"dis_cnt", s.Disable}};
}

tiller::ActionResult apiNetwork(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                platform::http::Request& r) {
  const std::int64_t owner = Get<std::int64_t>(bag, "owner");
  if (bag.Has("net")) {
    const std::string net = Get<std::string>(bag, "net");
    std::optional<Json> detail = networkDetail(DB(), platform::SystemClock(), net, owner);
    // A network that belongs to another owner gets the same 404 as an unknown name.
    if (!detail) return tiller::TextReply(404, nimbus::L10N(r)("invalid_net", net));
    return tiller::Reply(200).WithData(std::move(*detail));
  }
  const MasterVersion version = [](std::string_view mcu, std::string_view app) {
    return atrium::GetMasertVer(mcu, app);
  };
  // The title is trimmed first, since surrounding spaces would otherwise become part of the name
  // and LIKE comparisons.
  return tiller::Reply(200).WithData(
      networkList(DB(), nodeStatsCache(), version, platform::SystemClock(),
                  std::string(nimbus::TrimSpace(Get<std::string>(bag, "title"))), owner,
                  Get<std::int64_t>(bag, "alive"), PageOf(bag))
          .ToJson());
}

tiller::ActionResult apiNetworkSummary(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                       platform::http::Request&) {
  return tiller::Reply(200).WithData(netSummary(DB(), Get<std::int64_t>(bag, "owner")));
}

}  // namespace hub
