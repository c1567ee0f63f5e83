/*
 * Turns a table of rows into the dashboard's GET endpoints and holds the helpers their handlers
 * share. declare takes each row from Endpoints and passes it through Declare, which builds the
 * parameter list and the chain of token check, role check and handler, and then registers the
 * result. Init stores the database pool that DB hands out, so it has to succeed before a handler
 * asks for the database.
 */
#include "hub/hub.h"

#include <atomic>
#include <utility>

#include "base/printf/printf.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "hub/debug_data.h"
#include "hub/inspect.h"
#include "hub/netstat.h"
#include "hub/network.h"
#include "hub/oplog.h"
#include "hub/summary.h"
#include "hub/traffic.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tilleraux/role.h"
#include "tilleraux/token.h"

namespace hub {
namespace {

namespace param = tiller::param;

std::atomic<tabula::DB*> handle{nullptr};  // set once by Init, before any request

}  // namespace

param::ParamPtr TokenParam(std::string help) {
  return param::New<std::string>("t")->IsRequired()->WithHelp(std::move(help));
}

param::ParamPtr PageParam() {
  return param::New<std::int64_t>("page")
      ->WithDefault(1)
      ->WithCheckers(param::ValueGreaterThan(0)->WithHelp("最小为1的整数"))
      ->WithHelp("返回的页码");
}

param::ParamPtr LimitParam() {
  return param::New<std::int64_t>("limit")
      ->WithDefault(10)
      ->WithCheckers(param::ValueBetween(1, 100)->WithHelp("1~100之间的整数"))
      ->WithHelp("每页返回条数");
}

// Meant for endpoints that declare PageParam and LimitParam: their checkers and defaults are what
// keep the page at 1 or more and the limit within 1 to 100. The arithmetic is left to the overload
// that takes two numbers.
Page PageOf(const tiller::arg::Args& bag) {
  return PageOf(tiller::arg::Get<std::int64_t>(bag, "page"),
                tiller::arg::Get<std::int64_t>(bag, "limit"));
}

platform::Json pageData::ToJson() const {
  platform::Json out = platform::Json::object();
  out["list"] = List;
  out["total"] = Total;
  return out;
}

// Applying it twice changes nothing, as a text that already begins with "B:" is returned as it is.
// The comparison is case-sensitive, so "b:7" becomes "B:b:7". Code that needs the bare number may
// drop two characters from a result that is not empty, as apiInspect does.
std::string NetName(std::string_view net) {
  if (net.empty() || net.starts_with("B:")) return std::string(net);
  return "B:" + std::string(net);
}

// Call it on the expanded list and before the statement is built. A size of exactly 1000 passes:
// 125 per-user properties expand to 125 * 8 = 1000 names and are accepted, while 126 make 1008 and
// are refused.
void CheckListSize(std::string_view name, std::size_t size) {
  if (size > kMaxListItems) {
    throw tiller::TextReply(400, platform::Sprintf("too many items in '%s' (at most %d)",
                                                   std::string(name), kMaxListItems));
  }
}

tiller::APIPtr Declare(const Endpoint& e) {
  std::vector<param::ParamPtr> params{TokenParam(e.tokenHelp)};
  params.insert(params.end(), e.params.begin(), e.params.end());
  // The order of the chain matters: the token is checked first, then the role, and the handler
  // comes last, behind both.
  std::vector<tiller::Action> chain{tilleraux::ValidateToken};
  if (e.admin) chain.push_back(tilleraux::RoleIs(nimbus::kRoleAdmin));
  chain.push_back(e.handler);
  tiller::handler::HandlerPtr get = tiller::handler::GET()
                                        ->WithParamList(std::move(params))
                                        ->WithActionList(std::move(chain))
                                        ->WithHelp(e.help);
  if (!e.examples.empty()) get->WithReplySpecList(e.examples);
  return tiller::api::New(e.path)->WithHandlers(std::move(get));
}

// Rows are filled by position: path, handler, help, parameters, admin, token help, examples. A row
// that stops early keeps admin = true, so leaving out the role check has to be written down, as
// the row of "/api/hub/debug/data" does. That row also repeats kTokenHelp, only to reach the
// examples field behind it.
std::vector<Endpoint> Endpoints() {
  return {
      {"/api/hub/network/summary",
       apiNetworkSummary,
       "获取网络汇总数据",
       {param::New<std::int64_t>("owner")->WithHelp("网络属主ID(用户ID)")}},
      {"/api/hub/netstat",
       apiNetStat,
       "获取网络（项目）运行状态信息（每次最多1000条）",
       {param::New<std::int64_t>("updated")->WithHelp("获取此（毫秒级）时间戳后的数据"),
        param::New<std::string>("name")->WithHelp("（若时间戳相同时）获取此网络后的数据")}},
      {"/api/hub/network",
       apiNetwork,
       "网络列表",
       {param::New<std::string>("title")->WithHelp("网络名称（模糊匹配）"),
        param::New<std::int64_t>("owner")->WithHelp("网络属主（用户ID）"),
        param::New<std::string>("net")->WithHelp("网络标识"),
        param::New<std::int64_t>("alive")
            ->WithCheckers(param::ValueIsOneOf(0, 2, 7, 30)->WithHelp("只能是0、2、7或30"))
            ->WithHelp("最近活跃天数"),
        PageParam(), LimitParam()}},
      {"/api/hub/node",
       apiNode,
       "获取设备列表或详情",
       {param::New<std::int64_t>("uid")->WithHelp("用户ID"),
        param::New<std::string>("query")->WithHelp(
            "设备序列号(模糊匹配)/网络名称（模糊匹配）/项目标识"),
        param::New<std::string>("serial")->WithHelp("设备序列号(用于获取详情)"), PageParam(),
        LimitParam()}},
      {"/api/hub/node/stats/hist",
       apiNodeStatsHist,
       "获取节点状态历史记录",
       {param::New<std::string>("serial")->IsRequired()->WithHelp("设备序列号")}},
      {"/api/hub/node/trafic", apiNodeTraffic, "获取节点通信速率历史记录", TrafficParams()},
      {"/api/hub/network/summary/daily", apiNetSummaryDaily, "获取按日汇总数据", DailyParams()},
      {"/api/hub/data/province", apiDataProvince, "获取组网数(省份)排名数据", {}, true, "访问令牌"},
      {"/api/hub/inspect", apiInspect, "获取监控数据", InspectParams()},
      {"/api/hub/debug/data",
       apiDebugDataGet,
       "获取调试数据列表",
       {param::New<std::string>("sn")->IsRequired()->WithHelp("设备序列号")},
       false,
       kTokenHelp,
       {DebugDataExample()}},
      {"/api/hub/oplog", apiOplog, "获取用户操作记录", OplogParams()},
  };
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  // There is no rollback: when a row raises because its path is taken, the rows before it stay
  // registered.
  for (const Endpoint& e : Endpoints()) tiller::Register(Declare(e), muxes);
}

void Init() {
  auto [db, err] = database::GetDB();
  // Checked before the store, so a failed GetDB leaves the handle null and DB keeps raising.
  gavel::Assert(err);
  handle.store(db);
}

// Returns a reference to the shared pool, which callers must not treat as their own; the null
// check has to come before the dereference.
tabula::DB& DB() {
  tabula::DB* db = handle.load();
  gavel::Assert(db != nullptr, "hub: Init has not run");
  return *db;
}

}  // namespace hub
