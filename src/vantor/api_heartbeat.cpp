#include "vantor/api_heartbeat.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "nimbus/prop.h"
#include "nimbus/role.h"
#include "platform/http/server.h"
#include "shared/caches.h"
#include "shared/trusted.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tiller/trace.h"
#include "tilleraux/token.h"
#include "vantor/heartbeat.h"

namespace vantor::api_heartbeat {
namespace {

using tiller::arg::Get;
using tiller::param::CheckResult;

// The most property lines of one request. The single worker spends a fraction of a
// millisecond on each line, so one huge request would hold every gateway's heartbeats; a
// network holds at most 8 nodes, and no gateway sends anywhere near this many.
constexpr std::size_t kMaxLines = 1024;

// How far ahead of the service's clock a heartbeat's time may lie: a node takes only
// heartbeats newer than its last one, so one from far ahead would keep every later one out.
constexpr std::int64_t kMaxAheadMs = 24 * 3600 * 1000;

// The refusal of an "updated" past kMaxAheadMs ahead of now, as the framework refuses an
// argument that fails its checker; none for a time within it. Only a caller whose "updated"
// is used meets it: a gateway's heartbeat takes the service's time whatever it says.
std::optional<tiller::Reply> FarAhead(std::int64_t updated, std::int64_t now,
                                      const tiller::arg::Args& bag) {
  const std::int64_t latest = now + kMaxAheadMs;
  if (updated <= latest) return std::nullopt;
  const platform::Printer* printer = bag.Localizer();
  const std::string_view detail = "value (%[2]v) greater than max (%[3]v) (arg: %[1]s)";
  const std::vector<platform::Arg> args{"updated", updated, latest};
  tiller::Reply refused(400);
  refused.WithHelp("不晚于服务器时间之后一天");
  refused.WithData(
      platform::Json(printer ? printer->Format(detail, args) : platform::Format(detail, args)));
  return refused;
}

tiller::ActionResult apiHeartbeat(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const osprey::Debugger& dbg = HeartbeatLog();
  if (const tiller::arg::arg* lines = bag.Values("props"); lines && lines->size() > kMaxLines) {
    return tiller::TextReply(
        400, platform::Sprintf("props有%d行，超过了上限%d行", lines->size(), kMaxLines));
  }
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string network = "B:" + std::to_string(Get<std::int64_t>(bag, "netid"));
  const std::optional<std::uint64_t> owner = shared::netOwnerCache().Get(network);
  if (!owner) return tiller::TextReply(404, loc("invalid_net", network));

  const std::int64_t now = tiller::FrameworkClock().NowMs();
  std::int64_t received = now;
  const bool token = bag.Has("t");
  if (token) {
    const tilleraux::Checked checked = tilleraux::CheckToken(Get<std::string>(bag, "t"));
    if (checked.Code != 200) return checked.AsReply();
    const std::uint64_t uid = checked.Info->Uid & nimbus::kAccountBits;
    // No role is exempt: the maintenance token owns no network.
    if (uid != *owner) {
      dbg("权限校验失败: network={{n}};token={{t}};owner={{o}}", "n", network, "t", uid, "o",
          *owner);
      return tiller::TextReply(403, loc("no_net_auth"));
    }
    if (const std::int64_t updated = Get<std::int64_t>(bag, "updated"); updated >= 1) {
      if (std::optional<tiller::Reply> far = FarAhead(updated, now, bag)) return std::move(*far);
      received = updated;
    }
  } else if (!shared::TrustedRange()->IsTrustedRequest(r, true)) {
    dbg("KESTREL权限校验失败: network={{n}};from={{f}};allow={{r}}", "n", network, "f",
        r.remote_addr, "r", shared::TrustedText());
    return tiller::TextReply(403, loc("no_api_auth"));
  }

  const auto nodes = shared::netNodesCache().Get(network);
  if (!nodes || !*nodes) {
    dbg("无法获取网络节点列表: network={{n}}", "n", network);
    gavel::Raise("无法获取网络'" + network + "'的节点列表");
  }

  LineDefaults d;
  d.nodeid = Get<std::int64_t>(bag, "nodeid");
  d.parent = Get<std::int64_t>(bag, "parent");
  d.type = Get<std::string>(bag, "type");
  d.received = received;
  d.now = now;
  const std::vector<std::string> lines = tiller::arg::Gets<std::string>(bag, "props");
  dbg("处理心跳: network={{w}};nodeid={{n}};parent={{p}};type={{t}};props={{c}};from={{f}}", "w",
      network, "n", d.nodeid, "p", d.parent, "t", d.type, "c", lines.size(), "f", r.remote_addr);

  heartQue q;
  q.network = network;
  q.remote = r.remote_addr;
  q.notify = !token;
  SortLines(lines, d, **nodes, q);
  dbg("保存{{w}}的心跳: node={{n}},device={{d}},from={{f}}", "w", network, "n", q.props.size(), "d",
      q.dprops.size(), "f", r.remote_addr);
  {
    // Hundreds of gateways may wait here at once; they only wait.
    const platform::http::BlockingScope waiting;
    heartQueue().Send(std::move(q));
  }
  return tiller::Reply(200);
}

CheckResult PropLine(const std::string& text) {
  nimbus::Prop p;
  if (const gavel::Error err = p.Parse(text, nimbus::kPropComma)) {
    return CheckResult::Reject(platform::EscapePercent(err.Text()), {});
  }
  return CheckResult::Accept();
}

tiller::Reply Example() {
  tiller::Reply r(200);
  r.WithHelp("心跳上报成功");
  return r;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/heartbeat")
          ->WithHandlers(
              tiller::handler::New("*")
                  ->WithParams(
                      param::New<std::string>("t")->WithHelp("访问令牌"),
                      param::New<std::int64_t>("netid")->IsRequired()->WithHelp("网络ID"),
                      param::New<std::int64_t>("nodeid")
                          ->WithCheckers(
                              param::ValueBetween(1, 65535)->WithHelp("1~65535之间的整数"))
                          ->WithHelp("节点ID"),
                      param::New<std::int64_t>("parent")
                          ->WithDefault(-1)
                          ->WithCheckers(
                              param::ValueBetween(0, 65535)->WithHelp("0~65535之间的整数"))
                          ->WithHelp("父节点ID（默认为-1表示不设置，0表示根节点无上级）"),
                      param::New<std::string>("type")
                          ->WithCheckers(
                              param::ValueIsOneOf("node", "usb", "net")->WithHelp("node、usb或net"))
                          ->WithHelp("设备类型"),
                      param::New<std::string>("props")
                          ->WithCheckers(param::NewChecker<std::string>(PropLine)->WithHelp(
                              "格式：key1:val1,key2:val2,..."))
                          ->WithHelp("额外属性"),
                      param::New<std::int64_t>("updated")->WithHelp("心跳的毫秒级时间戳"))
                  ->WithActions(apiHeartbeat)
                  ->WithReplySpec(Example())
                  ->WithHelp("节点或接入设备的心跳上报")),
      muxes);
}

}  // namespace vantor::api_heartbeat
