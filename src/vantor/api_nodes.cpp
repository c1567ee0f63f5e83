#include "vantor/api_nodes.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/printf/printf.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "nimbus/prop.h"
#include "nimbus/role.h"
#include "nimbus/sn.h"
#include "nimbus/trait.h"
#include "nimbus/util.h"
#include "platform/clock/clock.h"
#include "platform/mysql/connection.h"
#include "tabula/multirow.h"
#include "tabula/tabula.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/role.h"
#include "tilleraux/token.h"
#include "vantor/api_nets.h"
#include "vantor/api_network.h"
#include "vantor/node.h"
#include "vantor/node_env.h"
#include "vantor/syslog.h"

namespace vantor::api_nodes {
namespace {

using platform::Json;
using tiller::arg::Get;
using tiller::param::CheckResult;

// Serials per statement of the bulk edit, far below the placeholder limit.
constexpr std::size_t kChunk = 500;
// The keys of a bulk-edit line that are not properties of the node.
constexpr std::array<std::string_view, 3> kEditKeys = {"serial", "rev", "parent"};
constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY

const re2::RE2& NetworkPattern() {
  static const re2::RE2 pattern(R"(^B:\d+$)");
  return pattern;
}

std::uint64_t Account(const tiller::arg::Args& bag) {
  return tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
}

// A stored props column as a property set: NULL or "" is an empty one; unreadable raises.
nimbus::Prop StoredProps(const std::optional<std::string>& column) {
  nimbus::Prop props;
  props.Create();
  if (column && !column->empty()) gavel::Assert(props.Decode(*column));
  return props;
}

// ---- "/api/node/replace" ----

struct StoredNode {
  std::int64_t id = 0;
  std::int64_t owner = 0;
  std::optional<std::string> props;
  std::string network;
};

// The node of serial joined with its network, on the main pool; nullopt when there is none.
std::optional<StoredNode> getNode(const std::string& serial) {
  StoredNode n;
  if (!database::MainDb()
           .QueryRow("SELECT n.id,nt.owner,n.props,n.network FROM node n "
                     "JOIN network nt ON nt.name=n.network WHERE n.serial=?",
                     serial)
           .Scan(n.id, n.owner, n.props, n.network))
    return std::nullopt;
  return n;
}

tiller::ActionResult apiNodeReplace(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                    platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string oldSn = Get<std::string>(bag, "old_sn");
  const std::string newSn = Get<std::string>(bag, "new_sn");
  // The serial column holds no more: a longer serial is refused as the serial parser refuses
  // it, before anything is looked up.
  if (!nimbus::SerialFits(newSn)) return tiller::TextReply(400, nimbus::kSerialTooLong);
  // Nor does it hold bytes that are no UTF-8 text.
  if (!platform::text::ValidUtf8(newSn)) return tiller::TextReply(400, "invalid serial");
  const std::optional<StoredNode> node = getNode(oldSn);
  if (!node) return tiller::TextReply(404, "file does not exist");
  if (node->owner != static_cast<std::int64_t>(Account(bag)))
    return tiller::TextReply(403, loc("not_node_owner", oldSn));
  if (getNode(newSn)) return tiller::TextReply(409, loc("sn_exists"));
  const tiller::param::Value* given = bag.Value("props");
  const api_network::PropArg* extra = given ? given->As<api_network::PropArg>() : nullptr;
  // The row as it stands, under its lock (the network's row first, as the other writers of
  // the network's nodes take them): a heartbeat or an edit committed since the look-up stays.
  // A replacement that moved the node meanwhile, or a node that took the new serial, wins:
  // this one is refused as a taken serial is.
  return tabula::RetryDeadlocks([&] {
    return tabula::Begin(database::MainDb(), [&](tabula::Tx& tx) -> tiller::Reply {
      LockNetwork(tx, node->network);
      std::optional<std::string> stored;
      if (!tx.QueryRow("SELECT props FROM node WHERE id=? AND serial=? FOR UPDATE", node->id, oldSn)
               .Scan(stored))
        return tiller::TextReply(409, loc("sn_exists"));
      try {
        if (!extra) {
          tx.Exec("UPDATE node SET serial=? WHERE id=?", newSn, node->id);
          return tiller::Reply(200);
        }
        // The plain map: keys that nodes do not define stay.
        nimbus::Prop props = StoredProps(stored);
        nimbus::MergeGiven(props, extra->props);
        auto [text, err] = props.MarshalJSON();
        gavel::Assert(err);
        tx.Exec("UPDATE node SET serial=?,props=? WHERE id=?", newSn, text, node->id);
      } catch (const platform::mysql::SqlFailure& f) {
        if (f.number() != kDuplicateKey) throw;
        return tiller::TextReply(409, loc("sn_exists"));
      }
      return tiller::Reply(200);
    });
  });
}

// ---- GET "/api/nodes" ----

Json Location(const tabula::Record& row, const std::string& serial) {
  Json j = Json::object();
  j["network"] = row.Str("network");
  j["node_no"] = row.Int("node_no");
  j["serial"] = serial;
  j["parent"] = row.Int("parent");
  return j;
}

tiller::ActionResult apiNodesGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                 platform::http::Request& r) {
  std::string ident = Get<std::string>(bag, "ident");
  std::transform(ident.begin(), ident.end(), ident.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  tabula::DB& db = database::MainDb();
  const tabula::Records found = tabula::FetchRows(
      tabula::Query(db, "SELECT network,node_no,parent FROM node WHERE serial=?", ident));
  if (!found.empty()) return tiller::Reply(200).WithData(Json::array({Location(found[0], ident)}));

  const std::string network = ident.starts_with("B:") ? ident : "B:" + ident;
  if (std::int64_t one = 0; !db.QueryRow("SELECT 1 FROM network WHERE name=?", network).Scan(one))
    return tiller::TextReply(404, nimbus::L10N(r)("invalid_net", network));
  Json list = Json::array();
  tabula::FetchRow(tabula::Query(db,
                                 "SELECT network,node_no,serial,parent FROM node WHERE network=? "
                                 "ORDER BY node_no",
                                 network),
                   [&](const tabula::Record& row) {
                     list.push_back(Location(row, row.Str("serial")));
                     return true;
                   });
  return tiller::Reply(200).WithData(std::move(list));
}

// ---- POST "/api/nodes" ----

// A whole decimal integer (an optional sign, then digits); nullopt otherwise or out of range.
std::optional<std::int64_t> Decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

CheckResult Refuse(const char* format, std::string_view line) {
  return CheckResult::Reject(platform::EscapePercent(platform::Sprintf(format, line)), {});
}

// One stored node of a bulk edit.
struct EditRow {
  std::string serial;
  std::int64_t rev = 0;
  std::optional<std::string> props;
  std::string network;
  std::int64_t owner = 0;
};

// "<head>(?,?,...)<tail>" for each chunk of values, run through op.
void InChunks(tabula::Operator& op, std::string_view head, const std::vector<std::string>& values,
              std::string_view tail, const std::function<bool(const tabula::Record&)>& each) {
  tabula::cutRows(values.size(), kChunk, 1, [&](std::size_t at, std::size_t n) {
    const std::string sql = std::string(head) + tabula::placeholders(n) + std::string(tail);
    std::vector<tabula::Value> args;
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(values[at + i]);
    tabula::FetchRow(tabula::QueryValues(op, sql, args), each);
  });
}

// The rows of the serials with their network's owner (a node without a network row is left
// out), read through op; locked when lock is set, so that the revision test holds until the
// commit. The node rows are read on their own, not joined: a locking join may read, and so
// lock, every network row. Their networks' rows are locked after them; the caller locks them
// first.
std::vector<EditRow> ReadEditRows(tabula::Operator& op, const std::vector<std::string>& serials,
                                  bool lock) {
  const std::string_view tail = lock ? " FOR UPDATE" : "";
  std::vector<EditRow> nodes;
  std::set<std::string> networks;
  InChunks(op, "SELECT serial,rev,props,network FROM node WHERE serial IN ", serials, tail,
           [&](const tabula::Record& row) {
             auto [props, present] = row.NStr("props");
             nodes.push_back({row.Str("serial"), row.Int("rev"),
                              present ? std::optional<std::string>(std::move(props)) : std::nullopt,
                              row.Str("network"), 0});
             networks.insert(nodes.back().network);
             return true;
           });
  std::map<std::string, std::int64_t> owners;
  InChunks(op, "SELECT name,owner FROM network WHERE name IN ",
           std::vector<std::string>(networks.begin(), networks.end()), tail,
           [&](const tabula::Record& row) {
             owners[row.Str("name")] = row.Int("owner");
             return true;
           });
  std::vector<EditRow> rows;
  for (EditRow& row : nodes) {
    const auto owner = owners.find(row.network);
    if (owner == owners.end()) continue;
    row.owner = owner->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The stored props merged with the edit's properties, node_type excepted.
nimbus::NetbNodeTrait Merged(const EditRow& row, const shared::Node& edit) {
  nimbus::NetbNodeTrait props;
  // Taken as stored: a merge would hold a value stored before the bounds to them.
  props.prop() = StoredProps(row.props);
  nimbus::Prop::Map given = edit.Props.Export();
  given.erase("node_type");
  gavel::Assert(props.Merge(nimbus::Prop(std::move(given))).second);
  return props;
}

tiller::ActionResult apiNodesPost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const tiller::param::Value* given = bag.Value("props");
  const NodeEdits* edits = given ? given->As<NodeEdits>() : nullptr;
  gavel::Assert(edits != nullptr, "props is required");
  const std::int64_t owner = SysLogOwner(tilleraux::TokenOf(bag)->Uid);
  // Keyed as the serial column compares (case-insensitively), so that a stored serial in
  // lower case still meets its edit.
  std::map<std::string, const shared::Node*> bySerial;
  for (const shared::Node& e : edits->list) bySerial[platform::text::AsciiLower(e.Serial)] = &e;
  std::vector<std::string> serials;
  for (const auto& entry : bySerial) serials.push_back(entry.second->Serial);

  // The master versions may come from the central service: they are looked up for the
  // properties as they are now, before the transaction, and so are the networks whose rows
  // it locks.
  tabula::DB& db = database::MainDb();
  shared::FwVerAnswers versions(SharedNodeEnv().fwVer);
  std::set<std::string> networks;
  for (const EditRow& row : ReadEditRows(db, serials, false)) {
    networks.insert(row.network);
    const auto e = bySerial.find(platform::text::AsciiLower(row.serial));
    if (e != bySerial.end() && row.rev < e->second->Rev) versions.Ask(Merged(row, *e->second));
  }
  const shared::FwVerLookup known = versions.Known();
  const std::vector<std::string> lockOrder(networks.begin(), networks.end());

  const nimbus::Localizer loc = nimbus::L10N(r);
  // The networks' rows are locked before the nodes', in name order, as creations, deletions
  // and heartbeats lock their network before its nodes: none holds another's next lock. A
  // deadlock that remains (with a writer of node rows alone) runs the edit again.
  return tabula::RetryDeadlocks([&] {
    return tabula::Begin(db, [&](tabula::Tx& tx) -> tiller::Reply {
      InChunks(tx, "SELECT name FROM network WHERE name IN ", lockOrder,
               " ORDER BY name FOR UPDATE", [](const tabula::Record&) { return true; });
      std::map<std::string, const shared::Node*> missing = bySerial;
      std::vector<std::pair<const shared::Node*, nimbus::NetbNodeTrait>> writes;
      for (const EditRow& row : ReadEditRows(tx, serials, true)) {
        if (row.owner != owner) throw tiller::TextReply(403, loc("no_net_auth"));
        const auto e = missing.find(platform::text::AsciiLower(row.serial));
        if (e == missing.end()) continue;
        if (row.rev < e->second->Rev) {
          nimbus::NetbNodeTrait props = Merged(row, *e->second);
          shared::setMasterVer(props, known);
          writes.emplace_back(e->second, std::move(props));
        }
        missing.erase(e);
      }
      if (!missing.empty()) {
        std::string names;
        for (const auto& entry : missing)
          names += (names.empty() ? "" : ",") + entry.second->Serial;
        return tiller::TextReply(404, loc("invalid_node", names));
      }
      const std::int64_t now = platform::SystemClock().NowMs();
      for (const auto& [edit, props] : writes) {
        if (edit->Parent >= -1) {
          tabula::Exec(tx, "UPDATE node SET parent=?,props=?,rev=?,updated=? WHERE serial=?",
                       edit->Parent, props.Encode(), edit->Rev, now, edit->Serial);
        } else {
          tabula::Exec(tx, "UPDATE node SET props=?,rev=?,updated=? WHERE serial=?", props.Encode(),
                       edit->Rev, now, edit->Serial);
        }
      }
      return tiller::Reply(200);
    });
  });
}

// ---- "/api/node/summary" ----

// "1" exactly, blanks around it aside.
bool IsOne(const nimbus::Prop& props, std::string_view key) {
  return nimbus::TrimSpace(props.Get(key)) == "1";
}

// The rate under key: 0 when absent or blank; a text that is no number raises.
double Rate(const nimbus::Prop& props, std::string_view key) {
  const std::string stored = props.Get(key);
  const std::string_view text = nimbus::TrimSpace(stored);
  if (text.empty()) return 0;
  auto [value, err] = nimbus::TraitExec(nimbus::TraitType::kFloat64, key, text);
  gavel::Assert(err);
  return std::get<double>(value);
}

Json getNodeSummary(std::uint64_t uid, const std::string& network) {
  tabula::DB& db = database::MainDb();
  const std::uint64_t account = uid & nimbus::kAccountBits;
  constexpr char kRows[] =
      "SELECT n.node_no,n.props,n.network,n.root,n.updated,"
      "(SELECT COUNT(*) FROM device d WHERE d.network=n.network AND d.node=n.node_no) AS devices "
      "FROM node n JOIN network nt ON nt.name=n.network WHERE nt.owner=?";
  const tabula::Records rows =
      tabula::FetchRows(network.empty() ? tabula::Query(db, kRows, account)
                                        : tabula::Query(db, std::string(kRows) + " AND n.network=?",
                                                        account, network));
  std::int64_t total = 0, online = 0, offline = 0, gateway = 0, normal = 0, devices = 0;
  double uprate = 0, downrate = 0;
  std::int64_t latest = 0;
  for (const tabula::Record& row : rows) {
    ++total;
    nimbus::Prop props;
    if (auto [text, present] = row.NStr("props"); !present) {
      ++offline;
      ++normal;
    } else {
      gavel::Assert(props.Decode(text));
      ++(IsOne(props, "online") ? online : offline);
      ++(IsOne(props, "gateway") ? gateway : normal);
    }
    if (row.Int("root") == 0 && row.Int("updated") > latest) {
      latest = row.Int("updated");
      uprate = Rate(props, "tx");
      downrate = Rate(props, "rx");
    }
    devices += row.Int("devices");
  }
  Json j = Json::object();
  j["total"] = total;
  j["online"] = online;
  j["offline"] = offline;
  j["gateway"] = gateway;
  j["normal"] = normal;
  j["device"] = devices;
  j["uprate"] = uprate;
  j["downrate"] = downrate;
  return j;
}

tiller::ActionResult apiNodeSummary(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                    platform::http::Request&) {
  const std::string network = Get<std::string>(bag, "network");
  if (!network.empty() && !re2::RE2::FullMatch(network, NetworkPattern()))
    return tiller::TextReply(400, "network的值为空或者不合法");
  return tiller::Reply(200).WithData(getNodeSummary(tilleraux::TokenOf(bag)->Uid, network));
}

// ---- declarations ----

tiller::Reply Example(std::int64_t code, const char* text, Json data = nullptr) {
  tiller::Reply example(code);
  example.WithHelp(text);
  if (!data.is_null()) example.WithData(std::move(data));
  return example;
}

constexpr char kEditHelp[] =
    "编辑（多个）节点\n"
    "\n"
    "\t\t1. 本API允许编辑多个节点，节点之间的props用“\\n”分隔即可\n"
    "\t\t2. 每个节点的属性中必须包含其序列号“serial”（例如KDW4TMR07-23A1-10086）\n"
    "\t\t3. "
    "每个节点的属性中必须包含“rev”，即属性变更时间戳（只有该时间戳比节点当前的时间戳新才会更新）\n"
    "\t\t";

tiller::param::ParamPtr Token() {
  return tiller::param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
}

}  // namespace

Json NodeEdits::ToJson() const {
  Json out = Json::array();
  for (const shared::Node& n : list) out.push_back(n.ToJson(nullptr));
  return out;
}

CheckResult ParseNodeEdits(const std::string& text) {
  NodeEdits out;
  for (const std::string_view line : api_nets::EditLines(text)) {
    nimbus::Prop props;
    props.Create();
    // The bound is the node's properties': serial, rev and parent are the line's own.
    if (const gavel::Error err =
            props.Parse(line, nimbus::kPropComma, nimbus::kPropMaxKeys + kEditKeys.size()))
      return CheckResult::Reject(platform::EscapePercent(err.Text()), {});
    shared::Node edit;
    nimbus::SN sn;
    if (sn.Parse(props.Get("serial"))) return Refuse("props中缺少'serial'或其值不合规（%s）", line);
    const std::optional<std::int64_t> rev = Decimal(props.Get("rev"));
    if (!rev || *rev < 1) return Refuse("props中缺少'rev'或其值不是正整数（%s）", line);
    edit.Parent = -2;
    // Parsed values come trimmed: a blank one is empty.
    if (const std::string parent = props.Get("parent"); !parent.empty()) {
      const std::optional<std::int64_t> p = Decimal(parent);
      if (!p || *p < -1 || *p > 8)
        return Refuse("props中包含非法的'parent'（允许-1~8）（%s）", line);
      edit.Parent = *p;
    }
    nimbus::Prop::Map rest = props.Entries();
    for (const std::string_view key : kEditKeys) rest.erase(std::string(key));
    if (rest.size() > nimbus::kPropMaxKeys)
      return CheckResult::Reject(platform::EscapePercent(nimbus::TooManyProps().Text()), {});
    edit.Serial = sn.String();
    edit.Rev = *rev;
    if (auto [changed, err] = edit.Props.Merge(nimbus::Prop(std::move(rest))); err) {
      return CheckResult::Reject(
          platform::EscapePercent(platform::Sprintf("props错误'%v'（%s）", err.Text(), line)), {});
    }
    out.list.push_back(std::move(edit));
  }
  if (out.list.empty()) return CheckResult::Reject("props中应至少包含一个有效节点属性", {});
  return CheckResult::Replace(std::move(out));
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  (void)NetworkPattern();
  tiller::Register(
      tiller::api::New("/api/node/replace")
          ->WithHandlers(
              tiller::handler::New("POST")
                  ->WithParams(
                      Token(),
                      param::New<std::string>("old_sn")->IsRequired()->WithHelp("原硬件序列号"),
                      param::New<std::string>("new_sn")->IsRequired()->WithHelp("新硬件序列号"),
                      param::New<std::string>("props")
                          ->WithCheckers(param::NewChecker<std::string>(api_network::ParseProps))
                          ->WithHelp("额外属性"))
                  ->WithActions(tilleraux::ValidateToken, apiNodeReplace)
                  ->WithHelp("更换指定节点的硬件")),
      muxes);
  tiller::Register(
      tiller::api::New("/api/nodes")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(Token(), param::New<std::string>("ident")->IsRequired()->WithHelp(
                                            "节点序列号或网络标识"))
                  ->WithTags({{"status", "obsoleted"}})
                  ->WithActions(tilleraux::ValidateToken, tilleraux::RoleIs(nimbus::kRoleAdmin),
                                apiNodesGet)
                  ->WithHelp("获取指定网络的节点清单或检查指定node是否存在（用于灰度升级）"),
              tiller::handler::New("POST")
                  ->WithParams(Token(),
                               param::New<std::string>("props")
                                   ->IsRequired()
                                   ->WithCheckers(
                                       param::NewChecker<std::string>(ParseNodeEdits)
                                           ->WithHelp("CSV格式的key:val对（val为空表示删除该属性，"
                                                      "多个节点以换行符分隔）"))
                                   ->WithHelp("节点属性"))
                  ->WithActions(tilleraux::ValidateToken, apiNodesPost)
                  ->WithReplySpec(Example(200, "编辑成功"), Example(404, "（至少一个）节点不存在"),
                                  Example(403, "（至少一个）节点不属于令牌持有者"))
                  ->WithHelp(kEditHelp)),
      muxes);
  tiller::Register(
      tiller::api::New("/api/node/summary")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(Token(), param::New<std::string>("network")->WithHelp("网络标识"))
                  ->WithActions(tilleraux::ValidateToken, apiNodeSummary)
                  ->WithReplySpec(Example(200, "节点统计数据",
                                          Json{{"total", 10},
                                               {"online", 8},
                                               {"offline", 2},
                                               {"gateway", 1},
                                               {"normal", 9},
                                               {"device", 7},
                                               {"uprate", 54321},
                                               {"downrate", 12345}}))
                  ->WithHelp("获取网络下节点统计数据")),
      muxes);
}

}  // namespace vantor::api_nodes
