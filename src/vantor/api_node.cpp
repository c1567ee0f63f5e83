#include "vantor/api_node.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "atrium/client.h"
#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "network/network.h"
#include "nimbus/role.h"
#include "nimbus/sn.h"
#include "platform/http/server.h"
#include "shared/caches.h"
#include "shared/networks.h"
#include "tabula/page.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "vantor/api_network.h"
#include "vantor/node.h"
#include "vantor/node_backup.h"
#include "vantor/node_env.h"
#include "vantor/syslog.h"

namespace vantor::api_node {
namespace {

using platform::Json;
using tiller::arg::Get;
using tiller::param::CheckResult;

constexpr char kGateway[] = "kestrel";

// Compiled once, at the declaration.
const re2::RE2& NetworkPattern() {
  static const re2::RE2 pattern(R"(^B:\d+$)");
  return pattern;
}

CheckResult CheckNetwork(const std::string& text) {
  if (re2::RE2::FullMatch(text, NetworkPattern())) return CheckResult::Accept();
  return CheckResult::Reject("network的值（%[2]s）不符合格式要求", {text});
}

// The node store's surroundings in the running service.
NodeEnv Env() { return SharedNodeEnv(); }

const tilleraux::TokenInfo& TokenOf(const tiller::arg::Args& bag) {
  const tilleraux::TokenPtr token = tilleraux::TokenOf(bag);
  gavel::Assert(token != nullptr, "contextual token info is nil");
  return *token;
}

std::uint64_t Account(const tilleraux::TokenInfo& token) {
  return token.Uid & nimbus::kAccountBits;
}

// The "props" argument, when the request gave one.
const nimbus::Prop* PropsArg(const tiller::arg::Args& bag) {
  const tiller::param::Value* v = bag.Value("props");
  const api_network::PropArg* arg = v ? v->As<api_network::PropArg>() : nullptr;
  return arg ? &arg->props : nullptr;
}

// A fresh property set with the request's "props" merged in.
nimbus::NetbNodeTrait RequestProps(const tiller::arg::Args& bag) {
  nimbus::NetbNodeTrait props;
  if (const nimbus::Prop* given = PropsArg(bag)) gavel::Assert(props.Merge(*given).second);
  return props;
}

// Publishes a node event for the gateways, with the caller's marks.
void Announce(Json data, std::string_view api, const tilleraux::TokenInfo& token,
              const platform::http::Request& r) {
  data["log:api"] = api;
  data["log:src"] = r.remote_addr;
  data["log:uid"] = std::to_string(Account(token));
  shared::eventDispatcher().Publish(nullptr,
                                    nimbus::Event{std::move(data), kGateway, "node", "", 0});
}

// Saves node in a transaction of its own. A creation first takes its network's row, so that
// creations in one network queue there before any of them locks a gap of the node table
// (two that took the same gap first would each wait for the other's insert). Creations in
// different networks can still meet on a gap, and InnoDB then rolls one of them back: that
// save runs again from the request's node. The master version that an update stamps is
// looked up before the first attempt. An attempt that does not commit takes its property
// lock back.
void SaveRetryingDeadlocks(shared::Node& node, std::int64_t lockSeconds,
                           const nimbus::Localizer& loc) {
  const NodeEnv env = BeforeSave(Env(), database::MainDb(), std::span(&node, 1));
  const shared::Node asked = node;
  tabula::RetryDeadlocks([&] {
    node = asked;
    tabula::Begin(database::MainDb(), [&](tabula::Tx& tx) {
      int stored = 0;
      if (!tx.QueryRow("SELECT 1 FROM node WHERE serial=?", node.Serial).Scan(stored)) {
        LockNetwork(tx, node.Network);
      }
      return Save(node, tx, lockSeconds, loc, env);
    }).Keep();
  });
}

tiller::ActionResult apiNodeGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  const std::string serial = Get<std::string>(bag, "serial");
  const auto [perpage, offset] =
      tabula::PageOf(Get<std::int64_t>(bag, "page"), Get<std::int64_t>(bag, "perpage"));

  shared::Node tmpl;
  tmpl.Network = Get<std::string>(bag, "network");
  tmpl.Serial = serial;
  tmpl.Root = bag.Has("root") ? Get<std::int64_t>(bag, "root") : -1;
  tmpl.Updated = Get<std::int64_t>(bag, "updated");
  tmpl.Props = RequestProps(bag);
  if (bag.Has("status")) {
    const std::int64_t status = Get<std::int64_t>(bag, "status");
    if (status < 0) {
      tmpl.Parent = -1;
    } else {
      tmpl.Props.SetOnline(status == 1);
    }
  }
  const std::int64_t owner = SysLogOwner(TokenOf(bag).Uid);
  if (owner > 0 && !(!serial.empty() && Get<bool>(bag, "all"))) tmpl.Owner = owner;
  // Only the keys a node may carry become conditions; an empty value stays one (it matches
  // no stored node, as stored properties are never empty).
  nimbus::Prop::Map defined = tmpl.Props.Export();
  std::erase_if(defined,
                [&](const auto& kv) { return !nimbus::NetbNodeTrait::Def()->Defines(kv.first); });
  tmpl.Props.prop() = nimbus::Prop(std::move(defined));

  const NodeEnv env = Env();
  const std::string key = ListKey(tmpl, perpage, offset);
  std::optional<std::shared_ptr<const shared::nodeList>> page = shared::nodeListCache().Get(key);
  if (!page || !*page) {
    auto [total, nodes] = LoadNodes(database::MainDb(), perpage, offset, tmpl, env.fwVer);
    auto loaded = std::make_shared<shared::nodeList>();
    loaded->Total = total;
    loaded->List = std::move(nodes);
    page = std::move(loaded);
    shared::nodeListCache().Set(key, *page);
  }
  return tiller::Reply(200).WithData((*page)->ToJson(env.users));
}

tiller::ActionResult apiNodePost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                 platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const tilleraux::TokenInfo& token = TokenOf(bag);
  shared::Node node;
  node.Network = Get<std::string>(bag, "network");
  node.Serial = Get<std::string>(bag, "serial");
  node.Rev = Get<std::int64_t>(bag, "rev");
  if (cfg::IsBanned(node.Serial))
    return tiller::TextReply(403, platform::Sprintf("'%s' is banned", node.Serial));
  node.Owner = SysLogOwner(token.Uid);
  network::checkAuth(node.Network, static_cast<std::uint64_t>(node.Owner), shared::OwnerLookup(),
                     loc);
  // The maintenance token owns no network, whatever a row says.
  if (node.Owner == 0) return tiller::TextReply(403, loc("no_net_auth"));
  node.Props = RequestProps(bag);

  SaveRetryingDeadlocks(node, Get<std::int64_t>(bag, "lock"), loc);
  // A new node's number must reach the heartbeats; the store's own eviction came before the
  // commit.
  if (node.Created != 0) EvictNetNodes(node.Network);
  Announce({{"action", "update"},
            {"network", node.Network},
            {"node_no", node.NodeNo},
            {"serial", node.Serial},
            {"props", node.Props.JsonValue()}},
           "POST /api/node", token, r);
  return tiller::Reply(200).WithData(Json{{"node_no", node.NodeNo}});
}

tiller::ActionResult apiNodeDelete(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                   platform::http::Request& r) {
  const tilleraux::TokenInfo& token = TokenOf(bag);
  const Deletion gone = deleteNode(token, Get<std::string>(bag, "serial"),
                                   Get<std::int64_t>(bag, "rev"), nimbus::L10N(r));
  if (gone.deleted) {
    EvictNetNodes(gone.node.Network);
    (void)syslog(database::MainDb(), gone.node, "delete");
    Announce({{"action", "delete"},
              {"network", gone.node.Network},
              {"node_no", gone.node.NodeNo},
              {"serial", gone.node.Serial}},
             "DELETE /api/node", token, r);
  }
  return tiller::Reply(200);
}

tiller::param::ParamPtr Token() {
  return tiller::param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
}
tiller::param::param<std::string>::Ptr Serial() {
  return tiller::param::New<std::string>("serial")->WithCheckers(
      tiller::param::NewChecker<std::string>(CheckSerial)->WithHelp("符合NIMBUS序列号规范"));
}
tiller::param::param<std::string>::Ptr Network() {
  return tiller::param::New<std::string>("network")->WithCheckers(
      tiller::param::NewChecker<std::string>(CheckNetwork)->WithHelp("形如'B:10086'"));
}
tiller::param::ParamPtr Props() {
  return tiller::param::New<std::string>("props")
      ->WithCheckers(tiller::param::NewChecker<std::string>(api_network::ParseProps)
                         ->WithHelp("格式：key1:val1,key2:val2,..."))
      ->WithHelp("额外属性");
}
tiller::param::ParamPtr Rev() {
  return tiller::param::New<std::int64_t>("rev")->WithHelp("属性版本号");
}

}  // namespace

CheckResult CheckSerial(const std::string& text) {
  nimbus::SN sn;
  if (const gavel::Error err = sn.Parse(text))
    return CheckResult::Reject(platform::EscapePercent(err.Text()), {});
  return CheckResult::Replace(sn.String());
}

std::string ListKey(const shared::Node& tmpl, std::int64_t perpage, std::int64_t offset) {
  const Json filter = {{"network", tmpl.Network},     {"serial", tmpl.Serial},
                       {"owner", tmpl.Owner},         {"parent", tmpl.Parent},
                       {"root", tmpl.Root},           {"updated", tmpl.Updated},
                       {"props", tmpl.Props.Export()}};
  return platform::Sprintf("%s_%d_%d", platform::WriteJson(filter), perpage, offset);
}

Deletion deleteNode(const tilleraux::TokenInfo& token, const std::string& serial, std::int64_t rev,
                    const nimbus::Localizer& loc) {
  tabula::DB& db = database::MainDb();
  const std::int64_t account = static_cast<std::int64_t>(Account(token));
  // The central service is asked before the transaction, which then holds no lock while it
  // answers; an owner that changed in between is refused.
  bool privileged = false;
  std::string network;
  if (std::int64_t owner = 0;
      db.QueryRow("SELECT nt.owner,n.network FROM node n JOIN network nt ON nt.name=n.network "
                  "WHERE n.serial=?",
                  serial)
          .Scan(owner, network) &&
      owner != account) {
    privileged = atrium::isPrivileged(token.Tok);
    if (!privileged) throw tiller::TextReply(403, loc("not_node_owner", serial));
  }

  Deletion out;
  // The network's row first, as creations, bulk edits and heartbeats take it before its
  // nodes' rows; a deadlock that remains (with a writer of node rows alone) runs the deletion
  // again.
  tabula::RetryDeadlocks([&] {
    out = Deletion{};
    tabula::Begin(
        db,
        [&](tabula::Tx& tx) {
          if (!network.empty()) LockNetwork(tx, network);
          std::optional<std::string> props;
          shared::Node& node = out.node;
          if (!tx.QueryRow("SELECT network,node_no,props FROM node WHERE serial=? FOR UPDATE",
                           serial)
                   .Scan(node.Network, node.NodeNo, props) ||
              !tx.QueryRow("SELECT owner FROM network WHERE name=?", node.Network)
                   .Scan(node.Owner)) {
            out.node = shared::Node{};
            return;
          }
          if (node.Owner != account && !privileged)
            throw tiller::TextReply(403, loc("not_node_owner", serial));
          tabula::Exec(tx,
                       "UPDATE netstat SET lastrpt=-1,updated='1970-01-01 00:00:00' WHERE name=?",
                       node.Network);
          out.deleted = tabula::RowsAffected(tabula::Exec(
                            tx, "DELETE FROM node WHERE serial=? AND rev<?", serial, rev)) > 0;
          if (out.deleted) {
            tabula::Exec(tx, "UPDATE node SET setpar=0 WHERE network=? AND setpar=?", node.Network,
                         node.NodeNo);
            tabula::Exec(tx, "UPDATE node SET parent=-1 WHERE network=? AND parent=?", node.Network,
                         node.NodeNo);
          }
          node.Serial = serial;
          if (props) (void)node.Props.Decode(*props);  // an unreadable column reads as none
        },
        [&] {
          if (!out.deleted) return;
          // A full queue holds this request until the worker takes a serial.
          const platform::http::BlockingScope waiting;
          backupQueue().Send(serial);
        });
  });
  return out;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  (void)NetworkPattern();
  tiller::Register(
      tiller::api::New("/api/node")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      Token(), Serial()->WithHelp("硬件序列号"), Network()->WithHelp("网络标识"),
                      param::New<bool>("all")->WithHelp("返回所有节点（默认仅返回自己的节点）"),
                      param::New<std::int64_t>("status")
                          ->WithCheckers(param::ValueIsOneOf(std::int64_t{-1}, std::int64_t{0},
                                                             std::int64_t{1})
                                             ->WithHelp("-1=未组网；0=离线；1=在线"))
                          ->WithHelp("在线状态"),
                      param::New<std::int64_t>("updated")->WithHelp("最后更新时间戳（毫秒）"),
                      param::New<std::int64_t>("root")
                          ->WithCheckers(param::ValueBetween(0, 65535)->WithHelp("取值范围0~65535"))
                          ->WithHelp("根节点编号"),
                      Props(),
                      param::New<std::int64_t>("page")
                          ->WithDefault(1)
                          ->WithCheckers(
                              param::ValueGreaterThan(std::int64_t{0})->WithHelp("正整数"))
                          ->WithHelp("返回数据的页号（首页为1）"),
                      param::New<std::int64_t>("perpage")
                          ->WithDefault(100)
                          ->WithCheckers(param::ValueBetween(1, 100)->WithHelp("1~100"))
                          ->WithHelp("每页返回的条目数"))
                  ->WithActions(tilleraux::ValidateToken, apiNodeGet)
                  ->WithHelp("获取节点信息"),
              tiller::handler::New("POST")
                  ->WithParams(Token(), Network()->IsRequired()->WithHelp("网络标识"),
                               Serial()->IsRequired()->WithHelp("硬件序列号"),
                               param::New<std::int64_t>("lock")->WithDefault(86400)->WithHelp(
                                   "属性设置后锁定时长（秒）"),
                               Rev(), Props())
                  ->WithActions(tilleraux::ValidateToken, apiNodePost)
                  ->WithHelp("设置节点属性"),
              tiller::handler::New("DELETE")
                  ->WithParams(Token(), Serial()->IsRequired()->WithHelp("硬件序列号"), Rev())
                  ->WithActions(tilleraux::ValidateToken, apiNodeDelete)
                  ->WithHelp("删除节点")),
      muxes);
}

}  // namespace vantor::api_node
