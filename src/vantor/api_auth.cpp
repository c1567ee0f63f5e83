/*
 * Answers a request that carries an access token with the user behind it. ValidateToken is listed
 * ahead of auth, which takes the token's details from the argument bag and builds the JSON reply
 * from them. The handler keeps no state of its own.
 */
#include "vantor/api_auth.h"

#include <ctime>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_auth {
namespace {

using platform::Json;

tiller::ActionResult auth(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                          platform::http::Request& r) {
  const nimbus::Localizer ll = nimbus::L10N(r);
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  Json roles = Json::array();
  for (const nimbus::roleInfo& role : nimbus::Role(info->Uid).Values(&ll))
    roles.push_back(role.MarshalJSON());
  Json data = Json::object();
  data["expire"] = LocalTime(info->Exp);
  // login is the account part of the user word, cut out by the mask, while uid is the whole word.
  // Both go out as strings, since clients that read JSON numbers as doubles are exact only up to
  // 2^53.
  data["login"] = std::to_string(info->Uid & nimbus::kAccountBits);
  data["roles"] = std::move(roles);
  data["uid"] = std::to_string(info->Uid);
  return tiller::Reply(200).WithData(std::move(data));
}

tiller::Reply Example() {
  Json role = Json::object();
  role["idx"] = 1;
  role["role"] = 12356789;
  role["name"] = "管理员";
  role["memo"] = "一个为所欲为的角色";
  Json data = Json::object();
  data["uid"] = "123";
  data["login"] = "13800000000";
  data["roles"] = Json::array({role});
  data["expire"] = "2024-12-31 23:59:59";
  tiller::Reply example(200);
  example.WithHelp("令牌对应的用户信息").WithData(std::move(data));
  return example;
}

}  // namespace

// Uses the time zone of the process: 0 gives "1970-01-01 00:00:00" under UTC and "1970-01-01
// 08:00:00" at UTC+8. tm counts years from 1900 and months from 0, hence the two additions.
std::string LocalTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return platform::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  tiller::Register(
      tiller::api::New("/api/auth")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(tiller::param::New<std::string>("t")->IsRequired()->WithHelp(
                      "需验证的访问令牌"))
                  ->WithActions(tilleraux::ValidateToken, auth)
                  ->WithReplySpec(Example())
                  ->WithHelp("验证访问令牌")),
      muxes);
}

}  // namespace vantor::api_auth
