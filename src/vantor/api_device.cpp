/*
 * Lists the devices of a node and removes a device by its MAC address. Both handlers are listed
 * after ValidateToken and get the caller's account through Account. GET compares it with the owner
 * of the loaded node; DELETE first finds the device and then has the owner of its network checked.
 * Replies and samples share DevicesJson for the device data.
 */
#include "vantor/api_device.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "shared/caches.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/device.h"
#include "vantor/node.h"
#include "vantor/node_env.h"

namespace vantor::api_device {
namespace {

using platform::Json;
using tiller::arg::Get;

// Dereferences the token in the bag, so it may be called only from actions that come after
// ValidateToken. The mask leaves the account number, the form in which owners are compared.
std::uint64_t Account(const tiller::arg::Args& bag) {
  return tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
}

tiller::ActionResult apiDeviceGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  tabula::DB& db = database::MainDb();
  const std::int64_t nodeId = Get<std::int64_t>(bag, "nodeid");
  shared::Node node;
  node.Network = Get<std::string>(bag, "network");
  node.NodeNo = nodeId;
  // Network and NodeNo must be set before Load, which finds the node by them. The Owner compared
  // below is meaningful only once Load has succeeded.
  if (!Load(node, db, SharedNodeEnv(db).fwVer))
    return tiller::TextReply(404, loc("invalid_node", nodeId));
  // No role sees another owner's devices.
  if (static_cast<std::int64_t>(Account(bag)) != node.Owner) {
    return tiller::TextReply(403, loc("not_node_owner", nodeId));
  }
  // The lookup goes by node and network with an empty MAC; the DELETE handler does the reverse and
  // passes 0, an empty network and the MAC.
  return tiller::Reply(200).WithData(DevicesJson(findDevices(db, node.NodeNo, node.Network, "")));
}

tiller::ActionResult apiDeviceDel(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  tabula::DB& db = database::MainDb();
  const std::vector<device> found = findDevices(db, 0, "", Get<std::string>(bag, "mac"));
  if (found.empty()) return tiller::TextReply(404, loc("invalid_device"));
  // When the lookup gives several devices, only the first is checked and removed.
  const device& dev = found.front();
  // The request names just a MAC, so ownership is judged by the network stored with the found
  // device. This must stay ahead of Remove, as nothing later in this handler looks at the owner.
  network::checkAuth(
      dev.Network, Account(bag),
      [](const std::string& name) { return shared::netOwnerCache().Get(name); }, loc);
  dev.Remove(db, loc);
  return tiller::Reply(200);
}

// Built by the same DevicesJson as the real reply, so the documented sample follows any change of
// its format.
Json ExampleDevice() {
  device d;
  d.Type = "net";
  d.Macaddr = "01:23:45:67:89:10";
  d.IpAddr = "192.168.1.1";
  d.Network = "B:12345";
  d.NodeNo = 1;
  d.Extern = 0;
  d.Created = 1715162354123;
  d.Updated = 1715162354456;
  return DevicesJson({d});
}

// With data left null the sample has a code and a help text only, as for the 404 and 403 replies.
tiller::Reply Example(std::int64_t code, const char* help, Json data = nullptr) {
  tiller::Reply r(code);
  r.WithHelp(help);
  if (!data.is_null()) r.WithData(std::move(data));
  return r;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // The lower bound of 1 on "nodeid" keeps out 0, the number the DELETE handler passes to
  // findDevices when it has no node.
  tiller::Register(
      tiller::api::New("/api/device")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("network")->IsRequired()->WithHelp("网络标识"),
                      param::New<std::int64_t>("nodeid")
                          ->IsRequired()
                          ->WithCheckers(
                              param::ValueBetween(1, 65535)->WithHelp("必须是1~65535之间的整数"))
                          ->WithHelp("节点编号"))
                  ->WithActions(tilleraux::ValidateToken, apiDeviceGet)
                  ->WithReplySpec(Example(200, "外部设备数据", ExampleDevice()),
                                  Example(404, "节点不存在"),
                                  Example(403, "不是节点属主（无权查看）"))
                  ->WithHelp("获取节点接入的外部设备数据"),
              tiller::handler::New("DELETE")
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("mac")->IsRequired()->WithHelp("设备MAC地址"))
                  ->WithActions(tilleraux::ValidateToken, apiDeviceDel)
                  ->WithReplySpec(Example(200, "设备数据删除成功"), Example(404, "设备不存在"))
                  ->WithHelp("删除节点接入的外部设备数据")),
      muxes);
}

}  // namespace vantor::api_device
