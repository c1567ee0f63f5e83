/*
 * Answers a GET with the counts that NetQuery finds for a network name and an owner. ValidateToken
 * runs first; the handler then passes both filters to the query on the main database and wraps the
 * JSON result in a 200, keeping no state between requests.
 */
#include "vantor/api_netqry.h"

#include <string>

#include "base/json/json.h"
#include "database/database.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "vantor/netquery.h"

namespace vantor::api_netqry {
namespace {

using platform::Json;

tiller::ActionResult netQuery(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                              platform::http::Request&) {
  tabula::DB& db = database::MainDb();
  // Neither filter is marked as required, and both are handed on unchanged, so the meaning of an
  // absent one is decided in NetQuery.
  return tiller::Reply(200).WithData(NetQuery(db, tiller::arg::Get<std::string>(bag, "net"),
                                              tiller::arg::Get<std::string>(bag, "owner")));
}

// Sample for the reply specification: 100 networks in total, 10 of which match the query.
tiller::Reply Example() {
  Json data = Json::object();
  data["total"] = 100;
  data["count"] = 10;
  tiller::Reply example(200);
  example.WithHelp("返回网络总数以及符合查询条件的数量").WithData(std::move(data));
  return example;
}

}  // namespace

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/net/query")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                               param::New<std::string>("net")->WithHelp("网络标识"),
                               param::New<std::string>("owner")->WithHelp("网络属主"))
                  ->WithActions(tilleraux::ValidateToken, netQuery)
                  ->WithReplySpec(Example())
                  ->WithHelp("根据网络标识或属主查询是否存在")),
      muxes);
}

}  // namespace vantor::api_netqry
