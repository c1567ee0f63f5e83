#include "vantor/node.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "nimbus/prop.h"
#include "nimbus/trait.h"
#include "platform/clock/clock.h"
#include "tabula/page.h"
#include "tiller/reply.h"
#include "vantor/syslog.h"

namespace vantor {
namespace {

using tabula::Value;

constexpr std::size_t kMaxNodes = 8;
// The longest lock: ten years outlast any run of the process, which is all that a lock
// lives, and stay far inside the nanosecond range of the cache's lifetimes.
constexpr std::int64_t kMaxLockSeconds = std::int64_t{10} * 365 * 24 * 3600;

// Every node column and the network's owner, for rec2Node.
constexpr std::string_view kNodeColumns =
    "n.id,n.network,n.node_no,n.serial,n.parent,n.setpar,n.props,n.root,n.rev,n.created,"
    "n.updated,nt.owner";

std::int64_t NowMillis() { return platform::SystemClock().NowMs(); }

// A node_type text that makes a main node: one that reads as 0 or does not read at all, the
// same test a new node passes.
bool MainType(std::string_view text) {
  const auto [v, err] = nimbus::TraitExec(nimbus::TraitType::kInt64, "node_type", text);
  return err || std::get<std::int64_t>(v) == 0;
}

// What an update stores: the stored properties (an unreadable column merges into nothing)
// with the incoming ones merged in, node_type excepted.
nimbus::NetbNodeTrait UpdatedProps(const std::optional<std::string>& stored,
                                   const nimbus::NetbNodeTrait& incoming) {
  nimbus::NetbNodeTrait merged;
  if (stored) (void)merged.Decode(*stored);
  nimbus::Prop::Map given = incoming.Export();
  given.erase("node_type");
  gavel::Assert(merged.Merge(nimbus::Prop(std::move(given))).second);
  return merged;
}

PropLock Update(shared::Node& node, tabula::Operator& db, std::int64_t lockSeconds,
                const nimbus::Localizer& loc, const NodeEnv& env, std::int64_t now,
                std::int64_t owner, const std::optional<std::string>& props, std::int64_t rev,
                std::int64_t nodeNo, const std::string& network) {
  if (node.Owner != owner) throw tiller::TextReply(403, loc("not_node_owner", nodeNo));
  if (node.Network != network)
    throw tiller::TextReply(423, loc("node_locked", node.Serial, network));
  if (rev >= node.Rev) return {};
  checkName(node, db, loc);
  set::Set locked;
  for (const auto& [key, value] : node.Props.prop().Entries()) locked.Add(key);
  node.NodeNo = nodeNo;
  node.Props = UpdatedProps(props, node.Props);
  shared::setMasterVer(node.Props, env.fwVer);
  tabula::Exec(db, "UPDATE node SET props=?,rev=?,updated=? WHERE serial=?", node.Props.Encode(),
               node.Rev, now, node.Serial);
  (void)syslog(db, node, "update");
  if (lockSeconds <= 0 || !env.lockProps) return {};
  // Last, once nothing of the save can refuse it, and while the row is still held: a
  // heartbeat that holds the row after the commit reads the lock then.
  return PropLock(env.lockProps(node.Serial, locked,
                                std::chrono::seconds(std::min(lockSeconds, kMaxLockSeconds))));
}

void Create(shared::Node& node, tabula::Operator& db, const nimbus::Localizer& loc,
            const NodeEnv& env, std::int64_t now) {
  // Concurrent creates in one network take turns on the network's row, and the locking read
  // below sees the rows the previous one committed, whatever this transaction read before.
  LockNetwork(db, node.Network);
  std::vector<std::int64_t> used;
  bool hasMain = false;
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT node_no,JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_type')) "
                                 "AS node_type FROM node WHERE network=? FOR UPDATE",
                                 node.Network),
                   [&](const tabula::Record& r) {
                     used.push_back(r.Int("node_no"));
                     if (auto [type, present] = r.NStr("node_type"); present && MainType(type)) {
                       hasMain = true;
                     }
                     return true;
                   });
  if (used.size() >= kMaxNodes) throw tiller::TextReply(507, loc("node_maxed", node.Network));
  checkName(node, db, loc);
  if (node.NodeNo == 0) node.NodeNo = FreeNodeNo(used);
  if (!node.Props.Has("node_type")) throw tiller::TextReply(400, "新建节点未提供'node_type'");
  if (MainType(node.Props.prop().Get("node_type")) && hasMain) {
    throw tiller::TextReply(409, loc("root_node_exists", node.Network));
  }
  node.Created = now;
  tabula::Exec(db,
               "INSERT INTO node (network,node_no,serial,props,rev,created,updated) "
               "VALUES (?,?,?,?,?,?,?)",
               node.Network, node.NodeNo, node.Serial, node.Props.Encode(), node.Rev, now, now);
  (void)syslog(db, node, "create");
  if (env.evictNetNodes) env.evictNetNodes(node.Network);
}

}  // namespace

void LockNetwork(tabula::Operator& tx, const std::string& network) {
  tabula::FetchRows(tabula::Query(tx, "SELECT name FROM network WHERE name=? FOR UPDATE", network));
}

std::int64_t FreeNodeNo(std::vector<std::int64_t> used) {
  std::sort(used.begin(), used.end());
  std::int64_t next = 1;
  for (const std::int64_t n : used) {
    if (n > next) break;
    if (n == next) ++next;
  }
  return next;
}

NodeEnv BeforeSave(const NodeEnv& env, tabula::Operator& db, std::span<const shared::Node> nodes) {
  shared::FwVerAnswers answers(env.fwVer);
  for (const shared::Node& node : nodes) {
    std::optional<std::string> props;
    std::int64_t rev = 0;
    // Only an update that the revision rule lets through stamps a version.
    if (db.QueryRow("SELECT props,rev FROM node WHERE serial=?", node.Serial).Scan(props, rev) &&
        rev < node.Rev) {
      answers.Ask(UpdatedProps(props, node.Props));
    }
  }
  NodeEnv out = env;
  out.fwVer = answers.Known();
  return out;
}

bool Load(shared::Node& node, tabula::Operator& db, const shared::FwVerLookup& fwVer) {
  std::string sql = platform::Sprintf(
      "SELECT %s FROM node n JOIN network nt ON nt.name=n.network WHERE ", kNodeColumns);
  std::vector<Value> args;
  if (!node.Serial.empty()) {
    sql += "n.serial=?";
    args.emplace_back(node.Serial);
  } else {
    gavel::Assert(!node.Network.empty() && node.NodeNo > 0, "unspecified node");
    sql += "n.network=? AND n.node_no=?";
    args.emplace_back(node.Network);
    args.emplace_back(node.NodeNo);
  }
  const tabula::Records rows = tabula::FetchRows(tabula::QueryValues(db, sql, args));
  if (rows.empty()) return false;
  node = shared::rec2Node(rows.front(), fwVer);
  return true;
}

void checkName(const shared::Node& node, tabula::Operator& db, const nimbus::Localizer& loc) {
  const std::string name = node.Props.NodeName();
  // Another bearer of the name, whichever row comes first.
  std::string other;
  const bool taken = db.QueryRow(
                           "SELECT serial FROM node WHERE network=? AND serial<>? AND "
                           "JSON_UNQUOTE(JSON_EXTRACT(props,'$.node_name'))=? LIMIT 1",
                           node.Network, node.Serial, name)
                         .Scan(other);
  if (taken) throw tiller::TextReply(406, loc("node_name_exists", name, other));
}

PropLock& PropLock::operator=(PropLock&& other) noexcept {
  if (this != &other) {
    TakeBack();
    takeBack_ = std::exchange(other.takeBack_, nullptr);
  }
  return *this;
}

void PropLock::TakeBack() noexcept {
  if (!takeBack_) return;
  try {
    (void)gavel::Catch(std::exchange(takeBack_, nullptr));  // reported
  } catch (...) {
  }
}

PropLock Save(shared::Node& node, tabula::Operator& db, std::int64_t lockSeconds,
              const nimbus::Localizer& loc, const NodeEnv& env) {
  const std::int64_t now = NowMillis();
  node.Updated = now;
  std::int64_t owner = 0;
  std::optional<std::string> props;
  std::int64_t rev = 0;
  std::int64_t nodeNo = 0;
  std::string network;
  // Locking read of the node's row alone: two updates of one node take turns, so the
  // revision rule holds between them, and no update holds a network's row, which creates
  // take first.
  bool stored = db.QueryRow("SELECT props,rev,node_no,network FROM node WHERE serial=? FOR UPDATE",
                            node.Serial)
                    .Scan(props, rev, nodeNo, network);
  stored = stored && db.QueryRow("SELECT owner FROM network WHERE name=?", network).Scan(owner);
  if (stored)
    return Update(node, db, lockSeconds, loc, env, now, owner, props, rev, nodeNo, network);
  Create(node, db, loc, env, now);
  return {};
}

std::pair<std::int64_t, std::vector<shared::Node>> LoadNodes(tabula::Operator& db,
                                                             std::int64_t limit,
                                                             std::int64_t offset,
                                                             const shared::Node& tmpl,
                                                             const shared::FwVerLookup& fwVer) {
  std::string where;
  std::vector<Value> args;
  const auto add = [&](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  if (!tmpl.Network.empty()) {
    add("n.network=?");
    args.emplace_back(tmpl.Network);
  }
  if (tmpl.Parent != 0) {
    add("n.parent=?");
    args.emplace_back(tmpl.Parent);
  }
  if (!tmpl.Serial.empty()) {
    add("n.serial=?");
    args.emplace_back(tmpl.Serial);
  }
  if (tmpl.Owner > 0) {
    add("nt.owner=?");
    args.emplace_back(tmpl.Owner);
  }
  for (const auto& [key, value] : tmpl.Props.prop().Entries()) {
    if (key == "online") continue;
    add("JSON_UNQUOTE(JSON_EXTRACT(n.props,?))=?");
    args.emplace_back("$.\"" + key + "\"");
    args.emplace_back(value);
  }
  if (tmpl.Props.Has("online")) {
    add(tmpl.Props.Online()
            ? "n.parent>=0 AND JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online'))='1'"
            : "n.parent>=0 AND IFNULL(JSON_UNQUOTE(JSON_EXTRACT(n.props,'$.online')),'0')='0'");
  }
  if (tmpl.Root > 0) {
    add("n.root=?");
    args.emplace_back(tmpl.Root);
  }
  if (tmpl.Updated > 0) {
    add("n.updated>?");
    args.emplace_back(tmpl.Updated);
  }

  const std::string from = " FROM node n JOIN network nt ON nt.name=n.network" + where;
  std::int64_t total = 0;
  db.QueryRowValues({}, "SELECT COUNT(*)" + from, args).Scan(total);
  std::vector<shared::Node> nodes;
  if (total == 0) return {0, std::move(nodes)};

  std::string sql = platform::Sprintf(
      "SELECT %s,(SELECT COUNT(*) FROM device d WHERE d.network=n.network AND d.node=n.node_no) "
      "AS device_count%s ORDER BY n.created DESC,n.id DESC",
      kNodeColumns, from);
  if (limit > 0) {
    sql += tabula::kPageSql;
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  tabula::FetchRow(tabula::QueryValues(db, sql, args), [&](const tabula::Record& r) {
    nodes.push_back(shared::rec2Node(r, fwVer));
    return true;
  });
  return {total, std::move(nodes)};
}

}  // namespace vantor
