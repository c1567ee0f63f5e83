/*
 * Answers GET on "/api/version" with the value of nimbus::SysVer() as the JSON data of a 200
 * reply.
 */
#include "vantor/api_version.h"

#include "nimbus/version.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/tiller.h"

namespace vantor::api_version {
namespace {

tiller::ActionResult apiVersion(tiller::arg::Args&, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  return tiller::Reply(200).WithData(platform::Json(nimbus::SysVer()));
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  // No parameter or token action is listed, so the version is given without a token.
  tiller::Register(
      tiller::api::New("/api/version")
          ->WithHandlers(
              tiller::handler::GET()->WithActions(apiVersion)->WithHelp("获取系统版本号")),
      muxes);
}

}  // namespace vantor::api_version
