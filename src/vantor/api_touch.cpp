/*
 * Serves GET and POST on one path, both keyed by a node's serial and both refusing unprivileged
 * callers with 403 before they query the node table. GET reads the node's network and then that
 * network's root in two separate queries. POST checks the given keys against a fixed table, then
 * reads, merges and writes the node's stored properties inside one transaction. The handlers share
 * no mutable state here; they depend on declare listing tilleraux::ValidateToken ahead of them.
 */
#include "vantor/api_touch.h"

#include <map>
#include <optional>
#include <string>

#include "atrium/client.h"
#include "base/json/json.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "nimbus/prop.h"
#include "platform/clock/clock.h"
#include "tabula/tabula.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/api_network.h"
#include "vantor/api_node.h"

namespace vantor::api_touch {
namespace {

using platform::Json;
using tiller::arg::Get;

// The only keys a touch may set, with their descriptions.
const std::map<std::string, Json>& Settable() {
  // This one table decides what POST accepts and is also the data of its 400 answer, so a key
  // added here changes both.
  static const std::map<std::string, Json> table = {{"mcu_ver", "mcu版本"},
                                                    {"ap_ver", "rom版本"},
                                                    {"app_ver", "app版本"},
                                                    {"sys_ver", "固件整体版本号"}};
  return table;
}

// Refuses by throwing the reply, so a handler calls it first as a plain statement and nothing
// after it runs for a refused caller.
void RequirePrivileged(const tiller::arg::Args& bag, platform::http::Request& r) {
  if (!atrium::isPrivileged(tilleraux::TokenOf(bag)->Tok))
    throw tiller::TextReply(403, nimbus::L10N(r)("no_api_auth"));
}

tiller::ActionResult apiTouchGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                 platform::http::Request& r) {
  RequirePrivileged(bag, r);
  const std::string serial = Get<std::string>(bag, "sn");
  tabula::DB& db = database::MainDb();
  std::string network;
  if (!db.QueryRow("SELECT network FROM node WHERE serial=?", serial).Scan(network))
    return tiller::TextReply(404, nimbus::L10N(r)("invalid_node", serial));
  // Stays -1 when the network has no node with parent 0, since the result of the scan is ignored;
  // GET then still answers 200.
  std::int64_t root = -1;
  (void)db.QueryRow("SELECT node_no FROM node WHERE network=? AND parent=0 LIMIT 1", network)
      .Scan(root);
  return tiller::Reply(200).WithData(Json{{"network", network}, {"root", root}});
}

tiller::ActionResult apiTouchPost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  RequirePrivileged(bag, r);
  const tiller::param::Value* v = bag.Value("props");
  const api_network::PropArg* arg = v ? v->As<api_network::PropArg>() : nullptr;
  gavel::Assert(arg != nullptr, "props is required");
  const nimbus::Prop& given = arg->props;
  // One unknown key refuses the whole request: with "ap_ver:1,foo:2", foo is not in the table, so
  // ap_ver is not written either. An empty list is refused as well, by the size test.
  bool settable = given.Size() > 0;
  for (const auto& entry : given.Entries()) settable = settable && Settable().contains(entry.first);
  if (!settable)
    return tiller::Reply(400)
        .WithData(platform::SortedObject(Settable()))
        .WithHelp("可设置这些属性");

  const std::string serial = Get<std::string>(bag, "sn");
  return tabula::Begin(database::MainDb(), [&](tabula::Tx& tx) -> tiller::Reply {
    std::optional<std::string> stored;
    // Locked, so that two touches of one node both land.
    if (!tx.QueryRow("SELECT props FROM node WHERE serial=? FOR UPDATE", serial).Scan(stored))
      return tiller::TextReply(403, nimbus::L10N(r)("invalid_node", serial));
    // A failed decode or encode raises out of the lambda before the UPDATE is reached, so the
    // stored text is not overwritten with a partial result.
    nimbus::Prop props;
    props.Create();
    // A node that never had properties starts from none.
    if (stored) gavel::Assert(props.Decode(*stored));
    nimbus::MergeGiven(props, given);
    auto [text, err] = props.MarshalJSON();
    gavel::Assert(err);
    // Read once, so that rev and updated carry the same millisecond value.
    const std::int64_t now = platform::SystemClock().NowMs();
    tabula::Exec(tx, "UPDATE node SET props=?,rev=?,updated=? WHERE serial=?", text, now, now,
                 serial);
    return tiller::Reply(200);
  });
}

tiller::param::ParamPtr Token() {
  return tiller::param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
}

tiller::param::ParamPtr Serial() {
  return tiller::param::New<std::string>("sn")
      ->IsRequired()
      ->WithCheckers(tiller::param::NewChecker<std::string>(api_node::CheckSerial)
                         ->WithHelp("符合NIMBUS的序列号规范"))
      ->WithHelp("设备序列号");
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  (void)Settable();
  // apiTouchPost reads props as api_network::PropArg although the parameter is declared as a
  // string here, so the ParseProps checker must stay attached.
  tiller::Register(
      tiller::api::New("/api/touch")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(Token(), Serial())
                  ->WithActions(tilleraux::ValidateToken, apiTouchGet)
                  ->WithHelp("获取指定设备的所在网络及根节点"),
              tiller::handler::New("POST")
                  ->WithParams(
                      Token(), Serial(),
                      param::New<std::string>("props")
                          ->IsRequired()
                          ->WithCheckers(param::NewChecker<std::string>(api_network::ParseProps)
                                             ->WithHelp("格式：key1:val1,key2:val2,..."))
                          ->WithHelp("属性列表"))
                  ->WithActions(tilleraux::ValidateToken, apiTouchPost)
                  ->WithHelp("设置指定设备的其特定的属性（仅管理员使用）")),
      muxes);
}

}  // namespace vantor::api_touch
