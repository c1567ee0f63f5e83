/*
 * Answers the dashboard's node requests. A request naming a serial gets one node's detail, joined
 * from its row, its network, its latest telemetry and its status history; one without gets a
 * filtered page of nodes. Histories come from a cache whose miss handler rebuilds a whole network
 * at once: it maps node positions to serials, reads the root's reports oldest first, folds them
 * into runs of equal state, then reverses and stores each node's runs. That folding depends on the
 * order of the reports, and history lookups depend on the exact text of the serial.
 */
#include "hub/node.h"

#include <algorithm>
#include <map>
#include <utility>

#include "gavel/gavel.h"
#include "nimbus/sn.h"
#include "nimbus/util.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"

namespace hub {
namespace {

using tiller::arg::Get;

// The aliases n and w are part of the contract: ListWhere and the queries of nodeList and
// nodeDetail name their columns through them, so both join texts must keep the same two.
constexpr char kJoin[] = " FROM node n JOIN network w ON w.name=n.network";
// Without an owner the planner would still start from the networks and sort the joined rows
// through a temporary table; starting from the nodes is several times cheaper then. With an
// owner, its index on network is the better start.
constexpr char kNodesFirst[] = " FROM node n STRAIGHT_JOIN network w ON w.name=n.network";

// The WHERE part of the node list and its values.
std::string ListWhere(const std::string& query, std::int64_t uid,
                      std::vector<tabula::Value>& args) {
  // Each condition appends its values as it is added, so args stays in the order of the
  // placeholders in the text. The alternatives on the query are in parentheses because the owner
  // condition is joined to them with AND, which binds tighter than OR.
  std::string where;
  const auto add = [&where](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  // A uid of 0 or below adds no condition, so the list then covers the networks of every owner.
  if (uid >= 1) {
    add("w.owner=?");
    args.emplace_back(uid);
  }
  if (!query.empty()) {
    // Three placeholders need three values: the query "12" binds "%12%" twice and then the full
    // network name "B:12", which must match as a whole.
    add("(n.serial LIKE ? OR w.title LIKE ? OR w.name=?)");
    const std::string like = "%" + query + "%";
    args.emplace_back(like);
    args.emplace_back(like);
    args.emplace_back(NetName(query));
  }
  return where;
}

// The latest value of a telemetry property of serial as an integer; 0 when there is none.
std::int64_t Latest(tabula::Operator& db, const std::string& serial, std::string_view prop) {
  // The initial 0 is what the caller gets when the query finds no row.
  std::int64_t v = 0;
  db.QueryRow("SELECT val FROM tv WHERE sn=? AND prop=? ORDER BY created DESC LIMIT 1", serial,
              prop)
      .Scan(v);
  return v;
}

// One status report of a root: its text and times in milliseconds.
struct Report {
  std::string stats;
  std::int64_t created = 0;
  std::int64_t updated = 0;
};

// Appends a run of state to runs, or extends the last one when it has that state.
void Mark(nodeStats& runs, std::string stat, std::int64_t created, std::int64_t updated) {
  // The Created of an extended run stays that of its first report: a run "1" from 0 to 60000,
  // marked "1" again for 60000 to 120000, becomes "1" from 0 to 120000. A different state starts a
  // new run instead.
  if (!runs.empty() && runs.back().Stat == stat) {
    runs.back().Updated = updated;
    return;
  }
  runs.push_back({std::move(stat), created, updated});
}

// The runs, oldest first, of each node position (node number − 1) that the reports name.
std::map<std::size_t, nodeStats> Runs(const std::vector<Report>& reports,
                                      const std::map<std::size_t, std::string>& positions) {
  // An entry comes into being at the first report that has a character for the position, so a node
  // no report reaches is absent from the result rather than present with an empty history.
  std::map<std::size_t, nodeStats> runs;
  const Report* prev = nullptr;
  for (const Report& r : reports) {
    // Measured from the end of the previous report: one that ended at 100000 followed by one
    // starting at 190000 is a silence, while a start at 189999 is not. The first report has no
    // predecessor and so never follows a silence.
    const bool silent = prev != nullptr && r.created - prev->updated >= NodeStatsCache::kSilenceMs;
    for (std::size_t i = 0; i < r.stats.size(); ++i) {
      if (!positions.contains(i)) continue;
      nodeStats& node = runs[i];
      // The gap becomes an offline run of its own before the new state is marked. Reports "1" for
      // 0 to 60000 and "1" for 200000 to 260000 give "1", then "0" from 60000 to 200000, then "1"
      // again. If the new state is "0" too, Mark merges it into the gap's run.
      if (silent) Mark(node, "0", prev->updated, r.created);
      Mark(node, std::string(1, r.stats[i]), r.created, r.updated);
    }
    // Points into reports, which must therefore not change during the loop.
    prev = &r;
  }
  return runs;
}

}  // namespace

platform::Json ToJson(const nodeStats& stats) {
  // Starts as an array so that an empty history is written as [] and not as null.
  platform::Json out = platform::Json::array();
  for (const nodeStat& s : stats)
    out.push_back({{"stat", s.Stat}, {"created", s.Created}, {"updated", s.Updated}});
  return out;
}

// cache_ is built last from an options object whose lambdas capture this. They read clock_ and
// db_, which are initialised before it, and deleting the copy operations keeps the captured
// pointer from ending up in another object.
NodeStatsCache::NodeStatsCache(std::function<tabula::DB&()> db, const platform::Clock& clock)
    : db_(std::move(db)), clock_(clock), cache_([this] {
        Cache::Options o;
        o.lifetime = kLifetime;
        // A node that is polled constantly is still reloaded once its entry is 60 s old; extending
        // on reads would freeze its history.
        o.extend_on_read = false;
        o.expiry_task = false;
        // The cache only compares instants, so the wall clock serves it as well.
        o.now = [this] {
          return Cache::Clock::time_point(
              std::chrono::duration_cast<Cache::Clock::duration>(clock_.Now().time_since_epoch()));
        };
        o.loader = [this](const std::string& serial) { return Load(serial); };
        return o;
      }()) {}

std::shared_ptr<const nodeStats> NodeStatsCache::Get(const std::string& serial) {
  // The result is never a null pointer, because Load hands out pointers from make_shared and a
  // miss without a result gets a new empty list. nodeDetail and apiNodeStatsHist dereference it
  // unchecked.
  if (std::optional<std::shared_ptr<const nodeStats>> got = cache_.Get(serial)) return *got;
  return std::make_shared<const nodeStats>();
}

std::optional<NodeStatsCache::Cache::Loaded> NodeStatsCache::Load(const std::string& serial) {
  // Declared outside the guarded block so that a database failure inside it leaves this empty,
  // which Get turns into an empty history.
  std::optional<Cache::Loaded> mine;
  gavel::Catch([&] {
    tabula::DB& db = db_();
    // Node-number order, so that the root (the last node whose type reads 0) is one answer.
    std::map<std::size_t, std::string> positions;
    std::string root;
    tabula::FetchRow(tabula::Query(db,
                                   "SELECT serial,node_no,"
                                   "JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_type')) AS node_type "
                                   "FROM node WHERE network=(SELECT network FROM node "
                                   "WHERE serial=?) ORDER BY node_no",
                                   serial),
                     [&](const tabula::Record& row) {
                       const std::int64_t no = row.Int("node_no");
                       // Node numbers start at 1 and report characters at 0: node 3 is described
                       // by the character at index 2. A number below 1 has no character, yet its
                       // row can still name the root below.
                       if (no >= 1) positions[static_cast<std::size_t>(no - 1)] = row.Str("serial");
                       if (tabula::ParseInt(row.Str("node_type")) == 0) root = row.Str("serial");
                       return true;
                     });
    std::vector<Report> reports;
    // Without a root the report list stays empty, so no runs arise and nothing is stored.
    if (!root.empty()) {
      tabula::FetchRow(tabula::Query(db,
                                     "SELECT val_s,created,updated FROM telemetry "
                                     "WHERE sn=? AND prop='node_stats' ORDER BY updated,id",
                                     root),
                       [&](const tabula::Record& row) {
                         reports.push_back({row.Str("val_s"), platform::UnixMs(row.Time("created")),
                                            platform::UnixMs(row.Time("updated"))});
                         return true;
                       });
    }
    for (auto& [position, runs] : Runs(reports, positions)) {
      // Mark needs the oldest run first because it extends the last one, whereas readers expect
      // the newest first, so the order is turned once when the runs are complete.
      std::reverse(runs.begin(), runs.end());
      auto stored = std::make_shared<const nodeStats>(std::move(runs));
      // Cannot miss: Runs makes entries just for positions found in this same map.
      const std::string& owner = positions.at(position);
      // Stores the histories of the sibling nodes as well, so a dashboard asking for them next is
      // spared the queries. Calling Set from within the loader relies on loads running outside the
      // cache's lock.
      cache_.Set(owner, stored);
      if (owner == serial) mine = Cache::Loaded{std::move(stored)};
    }
  });
  return mine;
}

NodeStatsCache& nodeStatsCache() {
  // Made at the first request; it holds no thread.
  static NodeStatsCache cache([]() -> tabula::DB& { return DB(); });
  return cache;
}

std::shared_ptr<const nodeStats> getNodeStats(const std::string& serial) {
  return nodeStatsCache().Get(serial);
}

pageData nodeList(tabula::Operator& db, const std::string& query, std::int64_t uid, Page page) {
  std::vector<tabula::Value> args;
  const std::string where = ListWhere(query, uid, args);
  const std::string from = uid >= 1 ? kJoin : kNodesFirst;
  pageData out;
  // Counts with the same join and conditions as the page query below, so that the total and the
  // pages agree. A total of 0 skips the second query.
  db.QueryRowValues({}, "SELECT COUNT(*)" + from + where, args).Scan(out.Total);
  if (out.Total == 0) return out;
  // Limit and offset go in after the count has run and behind the WHERE values, because the paging
  // text ends the statement.
  args.emplace_back(page.limit);
  args.emplace_back(page.offset);
  tabula::FetchRow(
      tabula::QueryValues(db,
                          std::string("SELECT n.serial,n.parent,"
                                      "IFNULL(JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online')),'') "
                                      "AS online,w.title") +
                              from + where + " ORDER BY n.serial" + kPageSql,
                          args),
      [&out](const tabula::Record& row) {
        // A parent of -1 overrides the stored online state with "-1". For other nodes a missing
        // online property gives "" here, but "0" in nodeDetail.
        out.List.push_back({{"serial", row.Str("serial")},
                            {"stats", row.Int("parent") == -1 ? "-1" : row.Str("online")},
                            {"title", row.Str("title")}});
        return true;
      });
  return out;
}

platform::Json nodeDetail(tabula::Operator& db, NodeStatsCache& histories,
                          const std::string& serial, std::int64_t uid,
                          const nimbus::Localizer& loc) {
  std::int64_t parent = 0;
  std::string title;
  std::int64_t created = 0;
  std::string online;
  std::string nodeType;
  std::int64_t owner = 0;
  // The variables given to Scan follow the order of the selected columns; change both together.
  const bool found =
      db.QueryRow(std::string("SELECT n.parent,w.title,n.created,"
                              "IFNULL(JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online')),'0'),"
                              "IFNULL(JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.node_type')),'1'),"
                              "w.owner") +
                      kJoin + " WHERE n.serial=?",
                  serial)
          .Scan(parent, title, created, online, nodeType, owner);
  if (!found) throw tiller::TextReply(404, loc("invalid_node", serial));
  // Comes after the existence check, so an unknown serial is a 404 whoever asks. A uid of 0 or
  // below skips the owner comparison.
  if (uid >= 1 && owner != uid) throw tiller::TextReply(403, loc("not_node_owner", serial));

  platform::Json base = {{"serial", serial},
                         {"node_stats", parent == -1 ? "-1" : online},
                         {"node_type", nodeType},
                         {"network", title},
                         {"created", platform::LocalDateTime(platform::FromUnixMs(created))}};
  platform::Json inspect = {{"ap_uptime", Latest(db, serial, "sys_uptime")},
                            {"packet_loss", Latest(db, serial, "packet_loss")},
                            {"mcu_uptime", Latest(db, serial, "mcu_uptime")}};
  return {{"base", std::move(base)},
          {"log", ToJson(*histories.Get(serial))},
          {"inspect", std::move(inspect)}};
}

tiller::ActionResult apiNode(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                             platform::http::Request& r) {
  const std::string serial = std::string(nimbus::TrimSpace(Get<std::string>(bag, "serial")));
  const std::int64_t uid = Get<std::int64_t>(bag, "uid");
  // A serial takes precedence: the query and paging parameters are not read then.
  if (!serial.empty()) {
    nimbus::SN sn;
    gavel::Assert(sn.Parse(serial));
    // Passes the canonical text of the parsed serial rather than the typed one, since the history
    // cache matches its keys exactly.
    return tiller::Reply(200).WithData(
        nodeDetail(DB(), nodeStatsCache(), sn.String(), uid, nimbus::L10N(r)));
  }
  const std::string query = std::string(nimbus::TrimSpace(Get<std::string>(bag, "query")));
  return tiller::Reply(200).WithData(nodeList(DB(), query, uid, PageOf(bag)).ToJson());
}

tiller::ActionResult apiNodeStatsHist(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                      platform::http::Request&) {
  // Looking for the node first also spares the cache a full load for unknown serials, which would
  // be repeated at each request because nothing is stored for them.
  const std::string serial = Get<std::string>(bag, "serial");
  // The table compares serials without regard to case; the cache does not.
  if (!DB().QueryRow("SELECT 1 FROM node WHERE serial=?", serial).Scan())
    return tiller::Reply(200).WithData(platform::Json::array());
  return tiller::Reply(200).WithData(ToJson(*getNodeStats(serial)));
}

}  // namespace hub
