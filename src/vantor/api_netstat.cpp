/*
 * Counts nodes per network and keeps the resulting lists in a cache shared by the request threads.
 * The handler asks the cache first; on a miss Load finds the account's network names and calls
 * netStat for each, which walks the topology tree. Cached lists are held through pointers to
 * const, so several requests can serialize one list at the same time without locking it.
 */
#include "vantor/api_netstat.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "database/database.h"
#include "nimbus/role.h"
#include "proj/topo.h"
#include "shared/caches.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_netstat {
namespace {

using platform::Json;
using tiller::arg::Get;
using Counts = std::vector<shared::nodeCount>;

constexpr auto kLife = std::chrono::seconds(2);

// Adds to the counters in out without resetting them, which lets the recursion share one object.
// An online root with one online and one offline child gives Online 2 and Offline 1.
void CountPlaced(const std::vector<shared::Topo>& nodes, shared::nodeCount& out) {
  for (const shared::Topo& t : nodes) {
    ++(t.Props.Online() ? out.Online : out.Offline);
    CountPlaced(t.Children, out);
  }
}

// Both queries filter by owner, so naming another account's network yields no names and an empty
// list, not an error. The names are gathered first and the topologies are read after that query is
// done.
Counts Load(std::uint64_t account, const std::string& network, tabula::DB& db) {
  std::vector<std::string> names;
  tabula::FetchRow(network.empty()
                       ? tabula::Query(db, "SELECT name FROM network WHERE owner=?", account)
                       : tabula::Query(db, "SELECT name FROM network WHERE owner=? AND name=?",
                                       account, network),
                   [&](const tabula::Record& row) {
                     names.push_back(row.Str("name"));
                     return true;
                   });
  Counts list;
  for (const std::string& name : names) list.push_back(netStat(name, account, db));
  return list;
}

tiller::ActionResult apiNetStat(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  const std::uint64_t account = tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
  const std::string network = Get<std::string>(bag, "network");
  // Account 7 asking for B:10086 gets the key "7:B:10086", and asking for all its networks gets
  // "7:". The number ends at the first colon, so keys of two accounts cannot coincide.
  const std::string key = platform::Sprintf("%d:%s", account, network);
  std::optional<std::shared_ptr<const Counts>> list = shared::netStatCache().Get(key);
  // Two requests that miss one key both count; the later store wins.
  if (!list || !*list) {
    // An empty list is stored as well, so repeated requests for an unknown network are answered
    // from the cache until it expires.
    list = std::make_shared<const Counts>(Load(account, network, database::MainDb()));
    shared::netStatCache().Set(key, *list, kLife);
  }
  // A caller without matching networks receives null here, not an empty array.
  if ((*list)->empty()) return tiller::Reply(200).WithData(Json(nullptr));
  Json data = Json::array();
  for (const shared::nodeCount& c : **list) data.push_back(c.ToJson());
  return tiller::Reply(200).WithData(std::move(data));
}

tiller::Reply Example() {
  tiller::Reply example(200);
  example.WithData(Json::array({shared::nodeCount{"B:10086", 10, 7, 2, 1}.ToJson()}))
      .WithHelp("网络设备（分状态）计数");
  return example;
}

}  // namespace

// Total is derived from the other three counters and so has to be set last. A tree with 7 online
// and 2 offline nodes plus 1 entry in waif gives 7 + 2 + 1 = 10.
shared::nodeCount netStat(const std::string& network, std::uint64_t account, tabula::Operator& db) {
  const auto [tree, waif] = proj::GetTopo(network, account, db);
  shared::nodeCount count;
  count.Network = network;
  count.Unused = static_cast<std::int64_t>(waif.size());
  CountPlaced(tree, count);
  count.Total = count.Online + count.Offline + count.Unused;
  return count;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  tiller::Register(
      tiller::api::New("/api/net/stat")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌"),
                               param::New<std::string>("network")->WithHelp(
                                   "网络标识（不提供为用户所有网络）"))
                  ->WithActions(tilleraux::ValidateToken, apiNetStat)
                  ->WithReplySpec(Example())
                  ->WithHelp("获取网络设备统计")),
      muxes);
}

}  // namespace vantor::api_netstat
