/*
 * Answers the operation-log page, with the args parameter choosing between the action filters, the
 * column headers, the entities of a network and, for other values, its log entries. The first two
 * depend on the request's language alone, while the others need a network. Entries are delivered
 * after the network, the caller's right to it and the optional node have been checked in that
 * order.
 */
#include "hub/oplog.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/printf/printf.h"
#include "hub/hub.h"
#include "nimbus/l10n.h"
#include "nimbus/oplog.h"
#include "tiller/param/checker.h"
#include "tiller/reply.h"

namespace hub {
namespace {

namespace param = tiller::param;
using tiller::arg::Get;

constexpr std::string_view kActions[] = {
    "device_regist", "device_replace", "device_reset", "device_update", "firmware_ota", "login",
    "measure_abort", "measure_start",  "networking",   "account_shift", "proj_handover"};
constexpr std::string_view kColumns[] = {"oper_id",  "oper_name", "action",
                                         "cli_addr", "timestamp", "args"};

platform::Json Entries(tiller::arg::Args& bag, const std::string& net,
                       const nimbus::Localizer& loc) {
  if (net.empty()) throw tiller::TextReply(400, "缺少NetID");
  // Optional because the owner column may be NULL. Such a network counts as owned by 0, so a
  // caller with a nonzero uid is refused.
  std::optional<std::int64_t> owner;
  if (!DB().QueryRow("SELECT owner FROM network WHERE name=?", net).Scan(owner))
    throw tiller::TextReply(404, loc("invalid_net", net));
  const std::int64_t uid = Get<std::int64_t>(bag, "uid");
  // A uid of 0 passes for any network; with owner 7, uid 7 passes and uid 8 gets the 403.
  if (uid != 0 && uid != owner.value_or(0)) throw tiller::TextReply(403, loc("no_net_auth"));
  std::string index = net;
  if (const std::string sn = Get<std::string>(bag, "sn"); !sn.empty()) {
    std::string network;
    DB().QueryRow("SELECT network FROM node WHERE serial=?", sn).Scan(network);
    // An unknown serial leaves network empty, which differs from the non-empty net, so it gets the
    // same reply as a node of another network.
    if (network != net)
      throw tiller::TextReply(400, platform::Sprintf("'%s'不属于网络'%s'", sn, net));
    // Replaces the network name instead of joining it: the log is then searched for the node
    // alone.
    index = sn;
  }
  const std::vector<std::string> acts = tiller::arg::GetCSV<std::string>(bag, "acts").first;
  CheckListSize("acts", acts.size());
  const Page page = PageOf(bag);
  const auto [total, rows] = nimbus::QryOpLogX(DB(), {index}, acts, page.limit, page.offset);
  pageData out;
  out.Total = total;
  for (const nimbus::OpLogRow& row : rows) {
    platform::Json entry = platform::Json::object();
    for (const auto& [key, text] : row) entry[key] = text;
    out.List.push_back(std::move(entry));
  }
  return out.ToJson();
}

}  // namespace

std::vector<entity> oplogEntities(tabula::Operator& db, const std::string& netNo) {
  // netNo is passed twice, first as the network number for nodeEntities and last as the value of
  // the placeholder in the serial query.
  return nodeEntities(db, netNo, "SELECT sn FROM tv WHERE prop='net_id' AND val=?", netNo);
}

std::vector<param::ParamPtr> OplogParams() {
  return {param::New<std::string>("args")
              ->WithCheckers(param::ValueIsOneOf("header", "filter", "network")
                                 ->WithHelp("header,filter或network"))
              ->WithHelp("参数获取"),
          param::New<std::string>("net")->WithHelp("网络标识"),
          param::New<std::int64_t>("uid")->WithHelp("调用者用户ID（非SU需要）"),
          param::New<std::string>("sn")->WithHelp("设备序列号"),
          param::New<std::string>("acts")->WithHelp("行为（CSV）"),
          PageParam(),
          LimitParam()};
}

tiller::ActionResult apiOplog(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                              platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string net = NetName(Get<std::string>(bag, "net"));
  const std::string mode = Get<std::string>(bag, "args");
  // These two modes are answered before net is looked at, so they work without one.
  if (mode == "filter") return tiller::Reply(200).WithData(Choices(loc, kActions));
  if (mode == "header") return tiller::Reply(200).WithData(Captions(loc, kColumns));
  if (mode == "network") {
    if (net.empty()) return tiller::TextReply(400, "没有提供NetID");
    // Drops the two characters of the "B:" prefix that NetName ensures, as the telemetry rows hold
    // the bare number: "B:123" is looked up as "123". The check for an empty net must come first,
    // since substr(2) throws on an empty string.
    return tiller::Reply(200).WithData(ToJson(oplogEntities(DB(), net.substr(2))));
  }
  return tiller::Reply(200).WithData(Entries(bag, net, loc));
}

}  // namespace hub
