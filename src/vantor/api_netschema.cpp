/*
 * Looks up one schema per request and wraps it in a reply. The handler gives NetSchema the
 * configuration directory, the token's account and the optional file name, and leaves the choice
 * of schema to it. An empty result becomes a 404 with a localized text, and a found one is sent
 * under the key "schema". ValidateToken has to precede the handler, which dereferences the token
 * unchecked.
 */
#include "vantor/api_netschema.h"

#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/netquery.h"

namespace vantor::api_netschema {
namespace {

using platform::Json;

tiller::ActionResult netSchema(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                               platform::http::Request& r) {
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  std::optional<Json> schema = NetSchema(cfg::AbsPath("."), info->Uid & nimbus::kAccountBits,
                                         tiller::arg::Get<std::string>(bag, "fn"));
  if (!schema) {
    tiller::Reply missing(404);
    // The localized text is escaped so that a percent sign in it is not taken for a format
    // directive by WithHelp.
    missing.WithHelp(platform::EscapePercent(nimbus::L10N(r)("no_schema_file")));
    return missing;
  }
  Json data = Json::object();
  // The value is moved out of the optional, so schema must not be read after this.
  data["schema"] = std::move(*schema);
  return tiller::Reply(200).WithData(std::move(data));
}

tiller::Reply Example() {
  Json data = Json::object();
  data["schema"] = "<config data>";
  tiller::Reply example(200);
  example.WithHelp("网络配置参数（格式略）").WithData(std::move(data));
  return example;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/net/schema")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                               param::New<std::string>("fn")->WithHelp("配置参数文件名"))
                  ->WithActions(tilleraux::ValidateToken, netSchema)
                  ->WithReplySpec(Example())
                  ->WithHelp("获取网络级别相关配置参数")),
      muxes);
}

}  // namespace vantor::api_netschema
