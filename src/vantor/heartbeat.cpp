#include "vantor/heartbeat.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "atrium/client.h"
#include "base/json/json.h"
#include "base/text/utf8.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/trait.h"
#include "nimbus/util.h"
#include "osprey/log.h"
#include "platform/clock/clock.h"
#include "platform/mysql/connection.h"
#include "platform/task/thread_name.h"
#include "shared/networks.h"
#include "shared/node.h"
#include "shared/statrpt.h"
#include "tabula/multirow.h"
#include "telemetry/rec.h"
#include "vantor/device.h"
#include "vantor/syslog.h"

namespace vantor {
namespace {

using Map = nimbus::Prop::Map;

constexpr std::string_view kLastChannels = "last_channels";
constexpr std::string_view kLastSysVer = "last_sys_ver";

// The rows of a network's nodes under their locks: the network's row first (the join's order
// is fixed), then its nodes' rows, as the node API's writers take them, so that a batch and an
// edit of the network take turns.
constexpr std::string_view kLockNodes =
    "SELECT STRAIGHT_JOIN n.node_no, n.props, n.serial, n.updated FROM network nt "
    "JOIN node n ON n.network=nt.name WHERE nt.name=? FOR UPDATE";

// The nodes of a network with their last-value rows, one row per pair of them, read without
// a lock. Each node keeps the value of its lowest id, as an ORDER BY id LIMIT 1 per node
// would, without a sort per node; the index on the record identity finds the rows (the
// serial's own index would walk every record of the serial).
constexpr std::string_view kReadNodes =
    "SELECT n.node_no, n.props, n.serial, n.updated, c.id AS c_id, c.val_s AS c_val, "
    "v.id AS v_id, v.val_s AS v_val FROM node n "
    "LEFT JOIN telemetry c FORCE INDEX (rec) ON c.prop=? AND c.sn=n.serial "
    "LEFT JOIN telemetry v FORCE INDEX (rec) ON v.prop=? AND v.sn=n.serial "
    "WHERE n.network=?";

// A whole base-10 integer, or nothing.
std::optional<std::int64_t> Decimal(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// A stored work time may carry any number; a sum past the range stays at its end.
std::int64_t AddSeconds(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t SystemMillis() { return platform::SystemClock().NowMs(); }

bool IsMac(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string NormalMac(std::string mac) {
  for (char& c : mac) {
    c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return mac;
}

// The value of serial's first row of a last-value property, "" when none.
std::string LastValue(tabula::Operator& db, std::string_view prop, std::string_view serial) {
  std::string value;
  if (!db.QueryRow("SELECT val_s FROM telemetry FORCE INDEX (rec) WHERE prop=? AND sn=? "
                   "ORDER BY id LIMIT 1",
                   prop, serial)
           .Scan(value)) {
    return "";
  }
  return value;
}

// A node of the batch's network as the batch sees it.
struct nodeInfo {
  nimbus::NetbNodeTrait Props;
  std::string Serial;
  std::int64_t Number = 0;
  std::int64_t Parent = -1;  // as the batch's items have given it so far
  std::int64_t Updated = 0;
  // What the last-value rows held when the batch began.
  std::string LastChannels;
  std::string LastSysVer;
  std::int64_t LastChannelsId = 0;
  std::int64_t LastSysVerId = 0;
  // The stored set's text as read, nullopt for none: what a write compares the row with.
  std::optional<std::string> Stored;
};
using nodeMap = std::map<std::int64_t, nodeInfo>;  // by node number

using lockedKeys = std::shared_ptr<const set::Set>;

// The most characters of a version record's value (val_s, varchar(255)).
constexpr std::size_t kVersionChars = 255;

// A look-up of the master version of mcu and app for network, on env's look-up threads when
// it has them. An answer that the version records could not hold counts as none: it would
// have the database refuse every item that carries the pair.
std::shared_future<std::string> askVersion(const HeartbeatEnv& env, const std::string& network,
                                           std::string mcu, std::string app) {
  std::packaged_task<std::string()> task(
      [ask = env.masterVer, network, mcu = std::move(mcu), app = std::move(app)] {
        std::string version = ask(mcu, app);
        if (platform::text::FitLength(version, kVersionChars) == version.size()) return version;
        HeartbeatLog()("{{n}}: 移除非法sys_ver（{{l}}字节）: mcu={{m}};app={{a}}", "n", network,
                       "l", version.size(), "m", mcu, "a", app);
        return std::string();
      });
  std::shared_future<std::string> answer = task.get_future().share();
  if (env.lookups != nullptr) {
    env.lookups->Run(std::move(task));
  } else {
    task();
  }
  return answer;
}

// The version look-ups of a batch, one per pair of versions that its items carry, started as
// the batch begins: the master version of a pair does not change within a batch, and a
// failed look-up loses the batch whichever item asked. Taking an item's locked keys away can
// only empty a version, so an item that still asks for one finds its answer here. Answers
// left untaken (an unknown node, a locked version, a failed batch) are still awaited: they
// run with the batch's environment.
class versionAnswers {
 public:
  versionAnswers(const heartQue& q, const HeartbeatEnv& env) : answers_(q.props.size()) {
    std::map<std::pair<std::string, std::string>, std::shared_future<std::string>> asked;
    for (std::size_t i = 0; i < q.props.size(); ++i) {
      std::string mcu(nimbus::TrimSpace(LineField(q.props[i].Entries(), "mcu_ver")));
      std::string app(nimbus::TrimSpace(LineField(q.props[i].Entries(), "app_ver")));
      if (mcu.empty() || app.empty()) continue;
      auto [at, fresh] = asked.try_emplace({mcu, app});
      if (fresh) at->second = askVersion(env, q.network, std::move(mcu), std::move(app));
      answers_[i] = at->second;
    }
  }
  versionAnswers(const versionAnswers&) = delete;
  versionAnswers& operator=(const versionAnswers&) = delete;
  ~versionAnswers() { WaitAll(); }
  // Item i's master version; raises what the look-up raised.
  std::string Take(std::size_t i) { return answers_.at(i).get(); }
  // Waits for the answers nobody takes, so that no look-up is left running.
  void WaitAll() {
    for (const std::shared_future<std::string>& a : answers_)
      if (a.valid()) a.wait();
  }

 private:
  std::vector<std::shared_future<std::string>> answers_;
};

std::int64_t RunId(std::string_view text) {
  const auto [v, err] = nimbus::TraitExec(nimbus::TraitType::kInt64, "runtime_id", text);
  if (err) return 0;
  return std::get<std::int64_t>(v);
}

// A change of a node's online state, for the system log once the batch is committed.
struct stateChange {
  shared::Node node;  // the owner is filled in when the entry is written
  bool online = false;
};

// What a batch writes, item by item in the batch's order, and what follows its commit.
struct batchPlan {
  std::vector<nodeItemWrite> items;
  std::vector<stateChange> changes;
  std::int64_t saved = 0, online = 0, offline = 0;
  bool everyRow = true;  // whether each item found its node and writes its row
  std::vector<std::pair<std::string, lockedKeys>> locks;  // what each item's serial had locked
};

// The nodes of network with their last values, read before the batch's transaction, while
// the version look-ups run: only this worker writes the last values and batches never
// overlap, so what is read here is what every item of the batch compares with.
nodeMap readNodes(tabula::Operator& db, const std::string& network) {
  nodeMap nodes;
  tabula::FetchRow(tabula::Query(db, kReadNodes, kLastChannels, kLastSysVer, network),
                   [&](const tabula::Record& r) {
                     const auto [at, fresh] = nodes.try_emplace(r.Int("node_no"));
                     nodeInfo& n = at->second;
                     if (fresh) {
                       n.Number = at->first;
                       if (auto [props, ok] = r.NStr("props"); ok) {
                         n.Props.Decode(props);
                         n.Stored = std::move(props);
                       }
                       n.Serial = r.Str("serial");
                       n.Updated = r.Int("updated");
                     }
                     const auto first = [&](std::string_view id, std::string_view val,
                                            std::int64_t& held, std::string& value) {
                       const std::int64_t row = r.Int(id);
                       if (row == 0 || (held != 0 && held < row)) return;
                       held = row;
                       value = r.Str(val);
                     };
                     first("c_id", "c_val", n.LastChannelsId, n.LastChannels);
                     first("v_id", "v_val", n.LastSysVerId, n.LastSysVer);
                     return true;
                   });
  return nodes;
}

// The nodes of network as they stand, locked until tx ends, with their last values from
// read; a node whose serial is not the one they were read for (replaced or created since)
// has its own read in tx.
nodeMap lockNodes(tabula::Operator& tx, const std::string& network, const nodeMap& read) {
  nodeMap nodes;
  tabula::FetchRow(tabula::Query(tx, kLockNodes, network), [&](const tabula::Record& r) {
    nodeInfo& n = nodes[r.Int("node_no")];
    n.Number = r.Int("node_no");
    if (const auto [props, ok] = r.NStr("props"); ok) n.Props.Decode(props);
    n.Serial = r.Str("serial");
    n.Updated = r.Int("updated");
    return true;
  });
  for (auto& [number, n] : nodes) {
    if (const auto was = read.find(number); was != read.end() && was->second.Serial == n.Serial) {
      n.LastChannels = was->second.LastChannels;
      n.LastSysVer = was->second.LastSysVer;
    } else {
      n.LastChannels = LastValue(tx, kLastChannels, n.Serial);
      n.LastSysVer = LastValue(tx, kLastSysVer, n.Serial);
    }
  }
  return nodes;
}

// The keys that the node API locked for serial, null for none.
lockedKeys LockedKeys(const std::string& serial, shared::Caches& caches) {
  return caches.propLockCache.Get(serial).value_or(nullptr);
}

// Strip locked keys: what the node API locked for serial stays as it is. Returns the lock.
lockedKeys stripLockedKeys(Map& item, const std::string& serial, shared::Caches& caches) {
  lockedKeys locked = LockedKeys(serial, caches);
  if (locked) {
    for (const std::string& key : locked->Slice()) item.erase(key);
  }
  return locked;
}

// Records: the channel list and the firmware version when they changed from the last values,
// and the two rates. version is asked for only when the item carries both version texts.
telemetry::Recs itemRecords(const Map& item, const nodeInfo& st, const std::string& bare,
                            std::int64_t second, const std::string& run,
                            const std::function<std::string()>& version) {
  const std::string netSession = "net:" + bare + "@" + std::to_string(second);
  const std::string rateSession = runSession(run, second);
  telemetry::Recs recs;
  const auto changed = [&](std::string_view key, std::string_view lastKey, const std::string& last,
                           std::string value) {
    if (value.empty() || value == last) return;
    recs.push_back({value, st.Serial, std::string(telemetry::kSrcSystem), std::string(lastKey), "A",
                    "system", 0, -1});
    recs.push_back({std::move(value), st.Serial, std::string(telemetry::kSrcAP), std::string(key),
                    "A", netSession, second, -1});
  };
  changed("channels", kLastChannels, st.LastChannels, chans(LineField(item, "channels")));
  for (const char* key : {"rate_up", "rate_down"}) {
    if (std::string v = LineField(item, key); !v.empty()) {
      recs.push_back({std::move(v), st.Serial, std::string(telemetry::kSrcAP), key, "G",
                      rateSession, second, 0});
    }
  }
  const std::string mcu(nimbus::TrimSpace(LineField(item, "mcu_ver")));
  const std::string app(nimbus::TrimSpace(LineField(item, "app_ver")));
  if (!mcu.empty() && !app.empty()) changed("sys_ver", kLastSysVer, st.LastSysVer, version());
  return recs;
}

// Work time: the seconds since the stored update count while the node's run goes on (the
// run it held before this item's merge); the sum counts them always.
void addWorkTime(nodeInfo& st, std::int64_t heldRun, const Map& item, std::int64_t beat) {
  const std::int64_t elapsed = (beat - st.Updated) / 1000;
  st.Props.SetWorkTime(heldRun == RunId(LineField(item, "runtime_id"))
                           ? AddSeconds(elapsed, st.Props.WorkTime())
                           : 0);
  st.Props.SetWorkTimeSum(AddSeconds(elapsed, st.Props.WorkTimeSum()));
}

// The rows of a batch: each node's last newer item gives its time and properties; its parent
// is the last one an item gave, as the items' own updates in turn would leave it.
struct rowWrite {
  std::int64_t number = 0;
  std::int64_t beat = 0;
  const std::string* props = nullptr;
  std::int64_t parent = kKeepParent;

  static constexpr std::int64_t kKeepParent = -2;
};

std::vector<rowWrite> rowWrites(const std::vector<nodeItemWrite>& items) {
  std::map<std::int64_t, rowWrite> rows;
  for (const nodeItemWrite& w : items) {
    if (!w.row) continue;
    rowWrite& r = rows[w.number];
    r.number = w.number;
    r.beat = w.beat;
    r.props = &w.props;
    if (w.parent >= -1) r.parent = w.parent;
  }
  std::vector<rowWrite> out;
  out.reserve(rows.size());
  for (auto& [number, r] : rows) out.push_back(r);
  return out;
}

// The row updates of n nodes; a parent below -1 keeps the stored one.
std::string RowUpdate(std::size_t n) {
  std::string sql = "UPDATE node SET updated=CASE node_no";
  for (std::size_t i = 0; i < n; ++i) sql += " WHEN ? THEN ?";
  sql += " END, props=CASE node_no";
  for (std::size_t i = 0; i < n; ++i) sql += " WHEN ? THEN ?";
  sql += " END, parent=CASE node_no";
  for (std::size_t i = 0; i < n; ++i) sql += " WHEN ? THEN IF(?<-1, parent, ?)";
  sql += " END WHERE network=? AND node_no IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ")";
}

// The same, for rows that still hold what was read of them: serial, time and set, compared
// byte for byte whatever the columns' collation.
std::string RowUpdateAsRead(std::size_t n) {
  std::string sql = RowUpdate(n) + " AND CASE node_no";
  for (std::size_t i = 0; i < n; ++i)
    sql += " WHEN ? THEN CAST(serial AS BINARY)=? AND updated=? AND CAST(props AS BINARY)<=>?";
  return sql + " END";
}

// About the size of the values that updateRows binds for r, with read: a row written as read
// carries the set it was read with as well, which may be far larger than the one it gets
// (stored past the bounds, or with keys that the set no longer keeps).
std::size_t rowBytes(const rowWrite& r, const nodeMap* read) {
  std::size_t size = r.props->size() + 32;
  if (read != nullptr) {
    const nodeInfo& was = read->at(r.number);
    size += was.Serial.size() + (was.Stored ? was.Stored->size() : 0);
  }
  return size;
}

// Raised when a row written as read had changed since.
struct rowsChanged {};

// Writes rows; with read, only as long as each row still holds what read has of it, and
// raises rowsChanged (the transaction to be rolled back) when one does not.
void updateRows(tabula::Operator& tx, const std::string& network, const std::vector<rowWrite>& rows,
                const nodeMap* read = nullptr) {
  static const tabula::rowTexts update(RowUpdate), updateAsRead(RowUpdateAsRead);
  std::vector<tabula::Value> args;
  std::int64_t written = 0;
  tabula::inChunks(
      rows.size(), [&](std::size_t i) { return rowBytes(rows[i], read); },
      [&](std::size_t at, std::size_t count, std::size_t padded) {
        const auto row = [&](std::size_t i) -> const rowWrite& {
          return rows[at + std::min(i, count - 1)];
        };
        args.clear();
        for (std::size_t i = 0; i < padded; ++i) {
          args.emplace_back(row(i).number);
          args.emplace_back(row(i).beat);
        }
        for (std::size_t i = 0; i < padded; ++i) {
          args.emplace_back(row(i).number);
          args.emplace_back(*row(i).props);
        }
        for (std::size_t i = 0; i < padded; ++i) {
          args.emplace_back(row(i).number);
          args.emplace_back(row(i).parent);
          args.emplace_back(row(i).parent);
        }
        args.emplace_back(network);
        for (std::size_t i = 0; i < padded; ++i) args.emplace_back(row(i).number);
        // Raised as they come, without the statement's report: the arguments hold the sets
        // with their passwords, and the batch's failure is reported once where it is caught.
        if (read == nullptr) {
          tx.ExecValues({}, update.Of(padded), args);
          return;
        }
        for (std::size_t i = 0; i < padded; ++i) {
          const nodeInfo& was = read->at(row(i).number);
          args.emplace_back(row(i).number);
          args.emplace_back(was.Serial);
          args.emplace_back(was.Updated);
          args.emplace_back(was.Stored);
        }
        // Each row's time changes, so a row that still held what was read counts.
        written += tx.ExecValues({}, updateAsRead.Of(padded), args).RowsAffected();
      });
  if (read && written != static_cast<std::int64_t>(rows.size())) throw rowsChanged{};
}

// The records of items, then their rows (with read, as updateRows writes them).
void writeItems(tabula::Operator& tx, const std::string& network,
                const std::vector<nodeItemWrite>& items, const nodeMap* read = nullptr) {
  // The records of one identity replace each other in list order within the one upsert,
  // and the telemetry and node tables do not refer to each other, so records first and rows
  // after leave what the items' writes in turn leave.
  telemetry::Recs recs;
  for (const nodeItemWrite& w : items) recs.insert(recs.end(), w.recs.begin(), w.recs.end());
  telemetry::CommitOrRaise(tx, recs);
  updateRows(tx, network, rowWrites(items), read);
}

// Online/offline entries, after the commit: the owner and the network's title come from the
// pool, which the transaction no longer holds a connection of.
void logStateChanges(const std::vector<stateChange>& changes, const std::string& network,
                     const HeartbeatEnv& env) {
  if (changes.empty()) return;
  const auto owner = static_cast<std::int64_t>(env.caches->netOwnerCache.Get(network).value_or(0));
  for (stateChange c : changes) {
    c.node.Owner = owner;
    syslog(*env.db, c.node, c.online ? "online" : "offline",
           c.online ? platform::Json() : platform::Json("heartbeat"));
  }
}

std::int64_t Now(const HeartbeatEnv& env) {
  return env.nowMillis ? env.nowMillis() : SystemMillis();
}

// The writes of the items of q at indices, in that order, worked out from nodes, which they
// change in memory as the items are applied. Reads the locks of the node API when it comes
// to each item: called once the rows are locked, it sees every lock that an edit of a row
// committed before (an edit sets its lock while it holds the row).
batchPlan planItems(const heartQue& q, std::span<const std::size_t> indices,
                    std::map<std::int64_t, nodeInfo>& nodes, versionAnswers& versions,
                    const HeartbeatEnv& env) {
  const auto now = [&] { return Now(env); };
  const auto draw = [&]() -> std::uint32_t {
    if (env.random) return env.random();
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint32_t>(gen());
  };
  const std::string bare = q.network.size() > 2 ? q.network.substr(2) : "";
  batchPlan plan;
  for (const std::size_t index : indices) {
    Map item = q.props[index].Entries();
    const auto found = nodes.find(Decimal(LineField(item, "_nodeid")).value_or(0));
    if (found == nodes.end()) {
      plan.everyRow = false;
      continue;
    }
    nodeInfo& st = found->second;
    plan.locks.emplace_back(st.Serial, stripLockedKeys(item, st.Serial, *env.caches));
    if (const auto parent = Decimal(LineField(item, "_parent"))) st.Parent = *parent;
    for (const char* key : {"_nodeid", "_parent", "_type"}) item.erase(key);

    const std::int64_t taken = now();
    std::string run = LineField(item, "runtime_id");
    if (run.empty()) run = std::to_string(draw());
    nodeItemWrite w;
    w.number = st.Number;
    w.recs = itemRecords(item, st, bare, taken / 1000, run, [&] { return versions.Take(index); });

    std::int64_t beat = Decimal(LineField(item, "_updated")).value_or(0);
    if (beat < 1) beat = taken;
    item.erase("_updated");

    const bool wasOnline = st.Props.Online();
    const std::int64_t heldRun = st.Props.RuntimeId();
    gavel::Assert(st.Props.Merge(nimbus::Prop(item)).second);
    const bool isOnline = st.Props.Online();
    ++plan.saved;
    ++(isOnline ? plan.online : plan.offline);
    // An item not newer than the stored row writes its records only.
    if (beat > st.Updated) {
      addWorkTime(st, heldRun, item, beat);
      w.row = true;
      w.beat = beat;
      w.props = st.Props.Encode();
      w.parent = st.Parent;
      if (wasOnline != isOnline) {
        stateChange c{{}, isOnline};
        c.node.Props = st.Props;
        c.node.Network = q.network;
        c.node.Serial = st.Serial;
        c.node.NodeNo = st.Number;
        plan.changes.push_back(std::move(c));
      }
    } else {
      plan.everyRow = false;
    }
    plan.items.push_back(std::move(w));
  }
  return plan;
}

// Whether the database refused a value that a statement wrote, the fault of the item that
// carries it, by the error's number: out of its column's range or width, truncated, not of
// the column's type, not valid JSON, against a check. Any other failure (a lock held past the
// wait, a deadlock past its retries, a server that is read-only, full, killed or going down,
// a lost connection) is the batch's, which no item by item pass would mend.
bool Refused(const platform::mysql::SqlFailure& f) {
  switch (f.number()) {
    case 1048:  // a null for a column that takes none
    case 1263:  // the same, in a multi-row statement
    case 1264:  // out of range
    case 1265:  // truncated
    case 1292:  // an incorrect value
    case 1300:  // an invalid character string
    case 1365:  // a division by zero
    case 1366:  // an incorrect value for the column
    case 1367:  // an illegal value for the type
    case 1406:  // too long for the column
    case 1411:  // an incorrect value for a function
    case 1525:  // an incorrect value
    case 1690:  // out of the type's range
    case 3140:  // MySQL: invalid JSON text
    case 3819:  // MySQL: a failed check constraint
      return true;
    case 4025:  // MariaDB: a failed check constraint (a JSON column's among them), told by
                // its state from another failure that MySQL numbers so
      return f.sqlstate() == "23000";
    default:
      return false;
  }
}

std::vector<std::size_t> AllItems(const heartQue& q) {
  std::vector<std::size_t> all(q.props.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

// Saves the items of q at indices in one transaction, merged into the rows as they stand.
// First into the rows as read, each written only if it still holds what was read: a batch
// that no writer met takes no lock before its writes and reads nothing in its transaction.
// A batch whose rows changed since (or one with an item that writes no row, or a node that
// was not read) goes under the rows' locks: the network's row and its nodes' rows are read
// as they stand and the items merged again. A deadlock runs it again from the start. Raises
// what the database raises (after the rollback).
batchPlan saveItems(const heartQue& q, std::span<const std::size_t> indices,
                    versionAnswers& versions, const nodeMap& read, const HeartbeatEnv& env) {
  return tabula::RetryDeadlocks([&] {
    nodeMap nodes = read;
    if (batchPlan plan = planItems(q, indices, nodes, versions, env); plan.everyRow) {
      try {
        return tabula::Begin(*env.db, [&](tabula::Tx& tx) {
          writeItems(tx, q.network, plan.items, &read);
          // The rows are now held: an edit that locked keys while it held one has committed,
          // and its lock shows. One that the items did not see sends them under the locks.
          for (const auto& [serial, seen] : plan.locks)
            if (LockedKeys(serial, *env.caches) != seen) throw rowsChanged{};
          return std::move(plan);
        });
      } catch (const rowsChanged&) {
      }
    }
    return tabula::Begin(*env.db, [&](tabula::Tx& tx) {
      nodes = lockNodes(tx, q.network, read);
      batchPlan plan = planItems(q, indices, nodes, versions, env);
      writeItems(tx, q.network, plan.items);
      return plan;
    });
  });
}

// An item that the database refused: its index in the batch and the database's word.
struct refusal {
  std::size_t index = 0;
  std::string error;
};

// Saves the items of q at indices as saveItems would, but one after another under the rows'
// locks, each behind a savepoint: an item whose values the database refuses is rolled back,
// its node's state put back as it was before it, and named in refused; every other item is
// merged and written as the batch would have been (a node's items all compare with its row
// as it stood before them, so a later one merges over an earlier one of the same time).
// Raises, after the rollback, what the database raises but such a refusal.
batchPlan saveEach(const heartQue& q, std::span<const std::size_t> indices,
                   versionAnswers& versions, const nodeMap& read, const HeartbeatEnv& env,
                   std::vector<refusal>& refused) {
  return tabula::RetryDeadlocks([&] {
    refused.clear();
    return tabula::Begin(*env.db, [&](tabula::Tx& tx) {
      nodeMap nodes = lockNodes(tx, q.network, read);
      batchPlan plan;
      for (const std::size_t i : indices) {
        const auto node =
            nodes.find(Decimal(LineField(q.props[i].Entries(), "_nodeid")).value_or(0));
        if (node == nodes.end()) continue;  // skipped, as planItems skips it
        const nodeInfo before = node->second;
        const std::size_t one[] = {i};
        batchPlan item = planItems(q, one, nodes, versions, env);
        tabula::Exec(tx, "SAVEPOINT item");
        try {
          writeItems(tx, q.network, item.items);
        } catch (const platform::mysql::SqlFailure& f) {
          if (!Refused(f)) throw;
          tabula::Exec(tx, "ROLLBACK TO SAVEPOINT item");
          node->second = before;
          refused.push_back({i, f.error().Text()});
          continue;
        }
        plan.saved += item.saved;
        plan.online += item.online;
        plan.offline += item.offline;
        std::move(item.changes.begin(), item.changes.end(), std::back_inserter(plan.changes));
      }
      return plan;
    });
  });
}

}  // namespace

std::string getLastChannels(tabula::Operator& db, std::string_view serial) {
  return LastValue(db, kLastChannels, serial);
}

std::string getLastSysVer(tabula::Operator& db, std::string_view serial) {
  return LastValue(db, kLastSysVer, serial);
}

std::vector<nodeItemWrite> planNodeItems(const heartQue& q, const HeartbeatEnv& env) {
  versionAnswers versions(q, env);
  nodeMap nodes = readNodes(*env.db, q.network);
  versions.WaitAll();
  return planItems(q, AllItems(q), nodes, versions, env).items;
}

void writeNodeItems(tabula::Operator& tx, const std::string& network,
                    const std::vector<nodeItemWrite>& items) {
  writeItems(tx, network, items);
}

void saveNodeHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  // The look-ups all end before a transaction begins, so that no row lock waits on the
  // central service.
  versionAnswers versions(q, env);
  const nodeMap read = readNodes(*env.db, q.network);
  versions.WaitAll();
  const std::vector<std::size_t> all = AllItems(q);
  batchPlan plan;
  std::vector<refusal> refused;
  try {
    plan = saveItems(q, all, versions, read, env);
  } catch (const platform::mysql::SqlFailure& f) {
    if (!Refused(f)) throw;
    plan = saveEach(q, all, versions, read, env, refused);
  }
  for (const refusal& r : refused) {
    osprey::Log("node心跳被数据库拒绝，已丢弃: network={{w}};props={{p}};error={{e}}", "w",
                q.network, "p", ShownLine(q.props[r.index].Entries()), "e", r.error);
  }
  HeartbeatLog()("保存了{{w}}的{{n}}个node心跳, from={{f}}", "w", q.network, "n", plan.saved, "f",
                 q.remote);
  logStateChanges(plan.changes, q.network, env);
  // Status report: after the commit, as the owner may have to be read from the database.
  if (q.notify) {
    shared::updateNetStat(*env.caches, *env.relay, Now(env), q.network, plan.online, plan.offline);
  }
}

void saveDeviceHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  std::vector<device> devices;
  devices.reserve(q.dprops.size());
  for (const nimbus::Prop& item : q.dprops) {
    const std::string mac = item.Get("macaddr");
    if (!IsMac(mac)) continue;
    device d;
    d.Type = item.Get("_type");
    d.Macaddr = NormalMac(mac);
    d.IpAddr = item.Get("device_ip");
    d.Network = q.network;
    d.NodeNo = Decimal(item.Get("_nodeid")).value_or(0);
    d.Extern = Decimal(item.Get("meshin")).value_or(0) == 0 ? 1 : 0;
    devices.push_back(std::move(d));
  }
  const std::int64_t now = Now(env);
  const auto save = [&](tabula::Operator& op) {
    saveDevices(op, devices, now);
    HeartbeatLog()("保存了{{w}}的{{d}}个device心跳, from={{f}}", "w", q.network, "d",
                   devices.size(), "f", q.remote);
  };
  // One statement is atomic on its own; a transaction around it would only add two round
  // trips.
  if (oneDeviceStatement(devices)) {
    save(*env.db);
  } else {
    tabula::Begin(*env.db, [&](tabula::Tx& tx) { save(tx); });
  }
}

void saveHeartbeat(const heartQue& q, const HeartbeatEnv& env) {
  if (!q.props.empty() && gavel::Catch([&] { saveNodeHeartbeat(q, env); })) return;
  if (!q.dprops.empty()) gavel::Catch([&] { saveDeviceHeartbeat(q, env); });
}

VersionLookups::VersionLookups() {
  for (int i = 0; i < kThreads; ++i) {
    threads_.push_back(
        std::make_unique<platform::Worker>("hb-version", [this](std::stop_token stop) {
          while (std::optional<std::packaged_task<std::string()>> task = jobs_.Receive(stop))
            (*task)();
        }));
  }
}

void VersionLookups::Start() {
  for (const auto& t : threads_) t->Start();
}

void VersionLookups::Stop() {
  for (const auto& t : threads_) t->Stop();
}

void VersionLookups::Run(std::packaged_task<std::string()> lookup) {
  jobs_.Send(std::move(lookup));
}

HeartbeatWorker::HeartbeatWorker(platform::Channel<heartQue>& queue, Env env)
    : worker_("hb-worker", [this, &queue, env = std::move(env)](std::stop_token stop) {
        while (std::optional<heartQue> q = queue.Receive(stop)) {
          gavel::Catch([&] {
            HeartbeatEnv e = env();
            e.lookups = &lookups_;
            saveHeartbeat(*q, e);
          });
        }
      }) {}

platform::Channel<heartQue>& heartQueue() {
  static platform::Channel<heartQue> queue(0);
  return queue;
}

std::unique_ptr<HeartbeatWorker> NewHeartbeatWorker() {
  return std::make_unique<HeartbeatWorker>(heartQueue(), [] {
    HeartbeatEnv env;
    env.db = &database::MainDb();
    env.caches = &shared::Shared();
    env.relay = &shared::eventDispatcher();
    env.masterVer = [](std::string_view mcu, std::string_view app) {
      return atrium::GetMasertVer(mcu, app);
    };
    return env;
  });
}

}  // namespace vantor
