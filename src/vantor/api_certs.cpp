/*
 * Answers with the communication certificates of networks. Without network names the caller gets
 * those of the networks its account owns; with names the token must be privileged. Either way the
 * rows go through one CertList call, which is handed a function that obtains a network's key from
 * the master keys, the configured ident and the network's name.
 */
#include "vantor/api_certs.h"

#include <string>

#include "atrium/client.h"
#include "atrium/masterkey.h"
#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/netcfg.h"

namespace vantor::api_certs {
namespace {

using platform::Json;

tiller::ActionResult certs(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                           platform::http::Request& r) {
  const tilleraux::TokenPtr info = tilleraux::TokenOf(bag);
  const std::vector<std::string> names = CertNets(tiller::arg::Get<std::string>(bag, "nets"));
  auto [db, err] = database::GetDB();
  // A failed database lookup raises here, before db is dereferenced below.
  gavel::Assert(err);
  std::vector<NetOwner> rows;
  if (!names.empty()) {
    // The privilege is asked of the token itself, not of the user's roles, and before the named
    // networks are looked up. Past this point the rows are not limited to the caller's account.
    if (!atrium::isPrivileged(info->Tok)) {
      const nimbus::Localizer ll = nimbus::L10N(r);
      tiller::Reply refused(403);
      refused.WithHelp(platform::EscapePercent(ll("not_super_admin", "nets")));
      return refused;
    }
    rows = NetOwnersNamed(*db, names);
  } else {
    // Uid carries more than the account number, so it is masked before it is compared with owners.
    rows = NetOwnersOf(*db, info->Uid & nimbus::kAccountBits);
  }
  const std::string& ident = cfg::ATRIUMIdent();
  return tiller::Reply(200).WithData(CertList(rows, [&](std::string_view net) {
    return network::getKey(atrium::MasterKeys(), ident, net);
  }));
}

tiller::Reply Example() {
  Json data = Json::array();
  data.push_back({{"net", "B:10023"}, {"crt", "Tq7vWm2Rz9KdXc4Ys0Nh6Ue1Lb8Pa3Gj5Fo+Ei/Vw3s="}});
  data.push_back({{"net", "B:10086"}, {"crt", "Hn3bZx8Qe5WtKs1Mv7Ra2Dy9Cf4Jp6Lu0Go+Ik/Bw5o="}});
  tiller::Reply example(200);
  example.WithHelp("设备证书列表").WithData(std::move(data));
  return example;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // "nets" is not marked as required because certs has a branch for a request that names no
  // network.
  tiller::Register(
      tiller::api::New("/api/certs")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::string>("nets")->WithHelp("指定网络ID（仅管理员可用）"))
                  ->WithActions(tilleraux::ValidateToken, certs)
                  ->WithReplySpec(Example())
                  ->WithHelp("获取设备通信证书")),
      muxes);
}

}  // namespace vantor::api_certs
