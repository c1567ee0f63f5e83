/*
 * Serves the configuration of a network that the caller owns, and holds the stream key table used
 * to encrypt it. SetStreamKeys fills the table at start-up; each request then looks up the
 * network's title for the caller's account, obtains the signature and the network key, and has
 * encNetCfg produce the two texts of the reply. Requests read the table without a lock, so it must
 * not be replaced while the server is running.
 */
#include "vantor/api_netcfg.h"

#include <optional>
#include <string>

#include "atrium/masterkey.h"
#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "platform/clock/clock.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/netcfg.h"

namespace vantor::api_netcfg {
namespace {

using platform::Json;

// Written once before serving, read-only afterwards.
nimbus::KeyTable& Table() {
  // A function-local static is constructed on first use, so the table exists whichever caller
  // comes first, even during program initialisation.
  static nimbus::KeyTable table;
  return table;
}

tiller::ActionResult netCfg(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                            platform::http::Request& r) {
  const nimbus::Localizer ll = nimbus::L10N(r);
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  const std::string net = tiller::arg::Get<std::string>(bag, "network");
  auto [db, err] = database::GetDB();
  // Has to stay ahead of the first use of db, which is dereferenced in the next statement.
  gavel::Assert(err);
  const std::optional<std::string> title =
      OwnedNetTitle(*db, net, info->Uid & nimbus::kAccountBits);
  // The lookup includes the caller's account, and without a title the request ends here, before
  // any key is obtained.
  if (!title) {
    tiller::Reply missing(404);
    missing.WithHelp(platform::EscapePercent(ll("invalid_net", net)));
    return missing;
  }
  // A request without "key" arrives here with the default -1, which is passed on like any other
  // version.
  const std::string signature = CfgSignature(tiller::arg::Get<std::int64_t>(bag, "key"));
  const std::vector<std::uint8_t> key =
      network::getKey(atrium::MasterKeys(), cfg::ATRIUMIdent(), net);
  const NetCfgTexts texts = encNetCfg(*db, StreamKeys(), signature, cfg::ATRIUMAddr(), net, *title,
                                      key, platform::SystemClock().Now());
  Json data = Json::object();
  data["key"] = texts.key;
  data["cfg"] = texts.cfg;
  return tiller::Reply(200).WithData(std::move(data));
}

// Sample for the reply specification; its keys have to match the "key" and "cfg" that netCfg sets.
tiller::Reply Found() {
  Json data = Json::object();
  data["key"] = "Wd4kPz7Rt2Nx9Lb1Qv6Hm3Jc8Yf5Ks0Eg+Ua/Ti7Zo2Mw4Xn9Rb6Vc1Hs3GdTk";
  data["cfg"] = "Mv8rTq3Zw6Xc1Nb7Kd4Hs9Lf2Yp5Jg0Ea+Ru/Wo3Ti6Qx8Zk1Pm4Vc7Bn2Sh9DwE";
  tiller::Reply example(200);
  example.WithHelp("网络配置参数").WithData(std::move(data));
  return example;
}

tiller::Reply NotFound() {
  tiller::Reply example(404);
  example.WithHelp("网络不存在");
  return example;
}

}  // namespace

gavel::Error SetStreamKeys(std::string_view hex) {
  // Built in a local and moved into place only after the error check, which is what preserves the
  // old table on failure.
  auto [table, err] = nimbus::StreamKeys(hex);
  if (err) return err;
  Table() = std::move(table);
  return {};
}

// Hands out a reference to the one static table, not a copy.
const nimbus::KeyTable& StreamKeys() { return Table(); }

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/net/cfg")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::int64_t>("key")->WithDefault(-1)->WithHelp("加密协议版本"),
                      param::New<std::string>("network")->IsRequired()->WithHelp("网络标识"))
                  ->WithActions(tilleraux::ValidateToken, netCfg)
                  ->WithReplySpec(Found(), NotFound())
                  ->WithHelp("获取网络配置参数")),
      muxes);
}

}  // namespace vantor::api_netcfg
