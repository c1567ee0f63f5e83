/*
 * Connects the system-log endpoint to QrySysLog and PostSysLog. Each handler unpacks its typed
 * arguments, derives the owner from the caller's token and passes both on with the main database.
 * ValidateToken must run ahead of them, because the token is used without a test. Neither handler
 * catches anything, so what the log functions raise is left to the framework.
 */
#include "vantor/api_syslog.h"

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/syslog.h"

namespace vantor::api_syslog {
namespace {

using tiller::arg::Get;

// Both handlers get the owner from here, so entries are read under the same owner they are written
// under. The token's Uid is passed whole; turning it into an owner is left to SysLogOwner.
std::int64_t CallerOwner(const tiller::arg::Args& bag) {
  return SysLogOwner(tilleraux::TokenOf(bag)->Uid);
}

tiller::ActionResult apiSysLogGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request&) {
  // limit has passed its checker and lies within 10 to 1000, or is 100 when not given. serial and
  // query are both strings passed by position, so a swap would compile.
  platform::Json list = QrySysLog(database::MainDb(), CallerOwner(bag),
                                  Get<std::int64_t>(bag, "anchor"), Get<std::string>(bag, "serial"),
                                  Get<std::string>(bag, "query"), Get<std::int64_t>(bag, "limit"));
  return tiller::Reply(200).WithData(std::move(list));
}

tiller::ActionResult apiSysLogPost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                   platform::http::Request& r) {
  PostSysLog(database::MainDb(), CallerOwner(bag), Get<std::string>(bag, "serial"),
             Get<std::string>(bag, "event"), Get<std::string>(bag, "data"), nimbus::L10N(r));
  // The reply carries no data; it means that PostSysLog returned without raising.
  return tiller::Reply(200);
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // serial is required for POST, which reports on one node, but optional for GET, where it is one
  // of the filters. event is held to the two listed words by its checker, so PostSysLog is not
  // reached with a third one.
  tiller::Register(
      tiller::api::New("/api/syslog")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("serial")->WithHelp("节点序列号"),
                      param::New<std::int64_t>("anchor")->WithHelp("批次返回锚点（LOG条目的ID）"),
                      param::New<std::int64_t>("limit")
                          ->WithDefault(100)
                          ->WithCheckers(param::ValueBetween(10, 1000)->WithHelp("10~1000"))
                          ->WithHelp("返回日志条数"),
                      param::New<std::string>("query")->WithHelp(
                          "查询条件（网络或节点名称部分匹配）"))
                  ->WithActions(tilleraux::ValidateToken, apiSysLogGet)
                  ->WithHelp("获取系统日志"),
              tiller::handler::New("POST")
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("event")
                          ->WithCheckers(
                              param::ValueIsOneOf("config", "shift")->WithHelp("config或shift"))
                          ->WithHelp("上报的事件类型"),
                      param::New<std::string>("data")->WithHelp("事件数据"),
                      param::New<std::string>("serial")->IsRequired()->WithHelp("节点序列号"))
                  ->WithActions(tilleraux::ValidateToken, apiSysLogPost)
                  ->WithHelp("提交系统日志")),
      muxes);
}

}  // namespace vantor::api_syslog
