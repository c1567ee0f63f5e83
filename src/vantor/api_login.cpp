/*
 * Trades a validated central token for one of this service. The handler collects the caller's role
 * names, checks the client's version, has CreateToken issue the new token, logs the login and
 * returns the token with its expiry. The version check stands before CreateToken, so an outdated
 * client gets a 412 and no token is issued for it.
 */
#include "vantor/api_login.h"

#include <charconv>
#include <chrono>
#include <string>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "osprey/log.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/role.h"
#include "tilleraux/token.h"

namespace vantor::api_login {
namespace {

using platform::Json;

constexpr char kHelp[] =
    "用ATRIUM令牌换取VANTOR令牌\n"
    "\t\t\n"
    "\t\t返回信息中的expire是令牌失效时间的UNIX毫秒时间戳。请注意：本系统令牌不可延长。\n"
    "\t\t如需避免客户端重复登录，可在后台定时刷新获取新令牌。\n"
    "\t\t";

// A decimal integer with an optional sign; 0 for anything else.
std::int64_t Atoi(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops quietly at the first character that does not fit, so the end must be compared
  // as well: "12a" gives 0, not 12. A number too large for 64 bits sets ec and gives 0 too.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

tiller::ActionResult apiLogin(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                              platform::http::Request& r) {
  const nimbus::Localizer ll = nimbus::L10N(r);
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  // The uid holds both parts of the identity: the roles under kRoleBits, and the account under
  // kAccountBits, which the log call below uses.
  const nimbus::Role roles(info->Uid & nimbus::kRoleBits);
  std::string names;
  // The comma-separated names are used for the log line only; the token gets the roles themselves.
  for (const nimbus::roleInfo& role : roles.Values(&ll)) {
    if (!names.empty()) names += ",";
    names += role.Name;
  }
  std::string app = tiller::arg::Get<std::string>(bag, "app");
  const std::string ver = tiller::arg::Get<std::string>(bag, "ver");
  // This has to see the name as the client sent it: once marked with "*" below, "*quillx" would no
  // longer match the names that VersionExpired compares.
  if (VersionExpired(app, ver)) {
    tiller::Reply refused(412);
    refused.WithHelp(platform::EscapePercent(ll("client_ver_expired")));
    return refused;
  }
  // For a holder of the development role, "quillx" goes into the token and the log as "*quillx".
  if (tilleraux::HoldsRole(info->Uid, cfg::DevRole())) app = "*" + app;
  const tilleraux::Issued issued = tilleraux::CreateToken(roles, info->Uid, info->Usr, app, ver);
  // The token itself stays out of the log.
  osprey::Log("login successful", "basename", "login.log", "usr", info->Usr, "login",
              info->Uid & nimbus::kAccountBits, "roles", names, "app", app, "exp",
              std::chrono::system_clock::time_point(issued.Expiry));
  Json data = Json::object();
  // Milliseconds since the epoch, so an expiry at second 1715225916 is sent as 1715225916000.
  data["expire"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(issued.Expiry.time_since_epoch())
          .count();
  data["token"] = issued.Token;
  return tiller::Reply(200).WithData(std::move(data));
}

// Sample for the reply specification; its two keys have to follow those that apiLogin sets.
tiller::Reply Example() {
  Json data = Json::object();
  data["token"] = "4c81f07b29ae53d6e0b714a98c2f63d05e1b7a94";
  data["expire"] = 1715225916000;
  tiller::Reply example(200);
  example.WithHelp("登录成功，返回令牌信息").WithData(std::move(data));
  return example;
}

}  // namespace

bool VersionExpired(std::string_view app, std::string_view ver) {
  if (app != "quillx" && app != "quillops") return false;
  // Without a dot, find returns npos and substr takes the whole text, so "80" and "80.3" both read
  // as 80 and are refused, while "81.0" passes.
  const std::int64_t major = Atoi(ver.substr(0, ver.find('.')));
  // The lower bound lets 0 through, so a client that sends an empty or unreadable version is not
  // refused.
  return major >= 1 && major <= 80;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/login")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("ATRIUM访问令牌"),
                      param::New<std::int64_t>("ttl")
                          ->WithDefault(604800)
                          ->WithCheckers(param::ValueBetween(60, 2592000)
                                             ->WithHelp("必须在60（1分钟）~2592000（30天）之间"))
                          ->WithHelp("令牌有效时长（秒）"),
                      param::New<std::string>("app")->WithHelp("应用标识"),
                      param::New<std::string>("ver")->WithHelp("应用版本"))
                  ->WithActions(tilleraux::ValidateToken, apiLogin)
                  ->WithReplySpec(Example())
                  ->WithHelp(kHelp)),
      muxes);
}

}  // namespace vantor::api_login
