/*
 * Answers a GET by running one named indicator over one network. The request passes through token
 * validation, the ownership check, the lookup of the name in the shared indicator table and then
 * the query, whose rows inspect::Answer turns into the reply. Authorisation precedes the lookup,
 * so a caller without access gets the refusal even when the indicator name is wrong too.
 */
#include "vantor/api_inspect.h"

#include <string>

#include "atrium/client.h"
#include "base/json/json.h"
#include "base/printf/printf.h"
#include "database/database.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "shared/networks.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/inspect.h"

namespace vantor::api_inspect {
namespace {

using tiller::arg::Get;

// The endpoint asks every indicator for no more rows than this.
constexpr int kLimit = 100;

tiller::ActionResult apiInspect(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                platform::http::Request& r) {
  const tilleraux::TokenPtr token = tilleraux::TokenOf(bag);
  const std::int64_t net = Get<std::int64_t>(bag, "net");
  try {
    // checkAuth refuses by throwing a tiller::Reply, hence the try block. The subject is "B:" plus
    // the id, so network 42 is passed as "B:42". The uid is masked because it also carries role
    // bits, which are no part of the account.
    network::checkAuth(platform::Sprintf("B:%d", net), token->Uid & nimbus::kAccountBits,
                       shared::OwnerLookup(), nimbus::L10N(r));
  } catch (const tiller::Reply& refused) {
    // Only another owner's network is open to the privileged; an unknown one stays 404.
    if (refused.Code != 403 || !atrium::isPrivileged(token->Tok)) throw;
  }
  const auto& table = inspect::Indicators();
  const auto found = table.find(Get<std::string>(bag, "ind"));
  // The 400 carries the names of all known indicators as its data, so a caller can pick a valid
  // one from the error.
  if (found == table.end()) {
    platform::Json names = platform::Json::array();
    for (const auto& entry : table) names.push_back(entry.first);
    return tiller::Reply(400).WithData(std::move(names)).WithHelp("missing or invalid indicator");
  }
  return inspect::Answer(found->second(net, kLimit, "", database::MainDb()), w);
}

tiller::Reply Example() {
  tiller::Reply example(200);
  example.WithHelp("监控数据（格式不定）");
  return example;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  (void)inspect::Indicators();
  // apiInspect reads the token through TokenOf, so ValidateToken has to stay ahead of it.
  tiller::Register(
      tiller::api::New("/api/inspect")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(
                      param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                      param::New<std::int64_t>("net")
                          ->IsRequired()
                          ->WithCheckers(
                              param::ValueGreaterThan(std::int64_t{0})->WithHelp("正整数"))
                          ->WithHelp("网络ID"),
                      param::New<std::string>("ind")->IsRequired()->WithHelp("需获取的指标"))
                  ->WithActions(tilleraux::ValidateToken, apiInspect)
                  ->WithReplySpec(Example())
                  ->WithHelp("获取监控数据")),
      muxes);
}

}  // namespace vantor::api_inspect
