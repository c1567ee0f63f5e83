/*
 * Serves network topologies and lets a caller store a parent plan for a network or reset its
 * nodes. Topologies come from proj::GetTopo, get master versions filled in and are kept in a
 * shared cache by owner filter and network. A plan arrives as text, is turned into a topoPlan by
 * its argument checker before the handler runs, and is then compared with the network's nodes and
 * written in one transaction. The plan and reset handlers call CheckAuth before they touch node
 * rows, while the topology handler narrows its reads by account.
 */
#include "vantor/api_topology.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "proj/topo.h"
#include "shared/caches.h"
#include "shared/networks.h"
#include "tabula/tabula.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/checker.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/role.h"
#include "tilleraux/token.h"
#include "vantor/node_env.h"

namespace vantor::api_topology {
namespace {

using platform::Json;
using tiller::arg::Get;

// Rows already at parent -1 and offline are left out, so that the count is that of the
// nodes really changed: MariaDB rewrites the JSON text in JSON_SET and would count them.
constexpr char kReset[] =
    "UPDATE node SET parent=-1,props=JSON_SET(props,'$.online','0') WHERE network=? AND NOT "
    "(parent=-1 AND (props IS NULL OR JSON_UNQUOTE(JSON_EXTRACT(props,'$.online')) <=> '0'))";

constexpr char kNoValidNode[] = "规则至少应包含一个有效节点";

// Reads the token without testing it, so it may only be called behind ValidateToken. The bits of
// Uid outside the account number are cut off, because the owner column is compared with the plain
// account.
std::uint64_t Account(const tiller::arg::Args& bag) {
  return tilleraux::TokenOf(bag)->Uid & nimbus::kAccountBits;
}

// 0 (every owner) for holders of the developer role, else the caller's own account.
std::uint64_t OwnerFilter(const tiller::arg::Args& bag) {
  const std::uint64_t uid = tilleraux::TokenOf(bag)->Uid;
  // The role test gets the whole uid, the filter only its account bits.
  return tilleraux::HoldsRole(uid, cfg::DevRole()) ? 0 : uid & nimbus::kAccountBits;
}

// A list never filled is null on the wire.
Json ListJson(const std::vector<shared::Topo>& list) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const shared::Topo& t : list) out.push_back(t.ToJson());
  return out;
}

// first is the tree and second the waif list, the order in which TopologyOf builds the pair.
Json TopoJson(const shared::Topology& topo) {
  Json j = Json::object();
  j["tree"] = ListJson(topo.first);
  j["waif"] = ListJson(topo.second);
  return j;
}

// Two requests that miss one key both compute it; the later store wins.
std::shared_ptr<const shared::Topology> TopologyOf(const std::string& network, std::uint64_t filter,
                                                   tabula::DB& db) {
  // The filter is part of the key because one network can look different to different callers:
  // "0:B:7" is the developers' entry and "15:B:7" that of account 15. Without it, one caller's
  // topology would be served to another.
  const std::string key = std::to_string(filter) + ":" + network;
  if (std::optional<std::shared_ptr<const shared::Topology>> hit = shared::topoCache().Get(key))
    return *hit;
  const shared::FwVerLookup fwVer = SharedNodeEnv(db).fwVer;
  auto [tree, waif] = proj::GetTopo(network, filter, db);
  // The versions are filled in before the topology is shared. From here on it is const, so
  // concurrent requests can read one object, and a holder keeps it alive even after the cache lets
  // it go.
  auto topo = std::make_shared<const shared::Topology>(updateMasterVer(std::move(tree), fwVer),
                                                       updateMasterVer(std::move(waif), fwVer));
  shared::topoCache().Set(key, topo);
  return topo;
}

tiller::ActionResult apiTopology(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                 platform::http::Request&) {
  tabula::DB& db = database::MainDb();
  const std::uint64_t filter = OwnerFilter(bag);
  // A named network is answered with its own tree and waif object. Without a name, the reply maps
  // each owned network's name to such an object.
  if (const std::string named = Get<std::string>(bag, "network"); !named.empty())
    return tiller::Reply(200).WithData(TopoJson(*TopologyOf(named, filter, db)));
  std::vector<std::string> owned;
  // Selects by the caller's account and not by the filter, so a developer who names no network
  // gets their own networks, not everyone's. The names are collected first, so this query is done
  // before TopologyOf runs others on the same handle.
  tabula::FetchRow(tabula::Query(db, "SELECT name FROM network WHERE owner=?", Account(bag)),
                   [&](const tabula::Record& row) {
                     owned.push_back(row.Str("name"));
                     return true;
                   });
  std::map<std::string, Json> all;
  for (const std::string& name : owned) all[name] = TopoJson(*TopologyOf(name, filter, db));
  return tiller::Reply(200).WithData(platform::SortedObject(all));
}

void CheckAuth(const tiller::arg::Args& bag, const std::string& name, platform::http::Request& r) {
  // No result is looked at, so a refusal has to leave as an exception. The handlers therefore call
  // this before their first statement on the node table.
  network::checkAuth(name, Account(bag), shared::OwnerLookup(), nimbus::L10N(r));
}

tiller::ActionResult apiTopoPlanGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                    platform::http::Request& r) {
  const std::string name = Get<std::string>(bag, "name");
  CheckAuth(bag, name, r);
  // A setpar of 0 means that no parent is planned, so such nodes are left out. The alias makes the
  // member appear as "parent" in the reply.
  const tabula::Records rows = tabula::FetchRows(tabula::Query(
      database::MainDb(), "SELECT node_no,setpar AS parent FROM node WHERE network=? AND setpar<>0",
      name));
  if (rows.empty()) return tiller::Reply(200).WithData(Json::array()).WithHelp("无规划节点");
  return tiller::Reply(200).WithData(rows.ToJson()).WithHelp("%d个规划节点", rows.size());
}

tiller::ActionResult apiTopoPlanPost(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                     platform::http::Request& r) {
  const std::string name = Get<std::string>(bag, "name");
  CheckAuth(bag, name, r);
  // The checker of "plan" replaced the text; a required argument is always there.
  const tiller::param::Value* given = bag.Value("plan");
  const topoPlan* plan = given ? given->As<topoPlan>() : nullptr;
  gavel::Assert(plan != nullptr, "plan argument missing");
  // Every entry is checked before any is written, so a refused plan changes nothing.
  const bool valid = tabula::Begin(database::MainDb(), [&](tabula::Tx& tx) {
    std::set<std::int64_t> nodes;
    tabula::FetchRow(tabula::Query(tx, "SELECT node_no FROM node WHERE network=?", name),
                     [&](const tabula::Record& row) {
                       nodes.insert(row.Int("node_no"));
                       return true;
                     });
    for (const auto& [node, parent] : plan->Entries) {
      // The node must belong to this network, and so must its parent unless that is 0, which
      // clears the planned parent. With nodes 1 and 2, the entries 2:1 and 2:0 pass, while 2:9 or
      // 9:1 refuses the whole plan.
      if (!nodes.contains(node) || (parent != 0 && !nodes.contains(parent))) return false;
    }
    // Only nodes named in the plan are written; the others keep the setpar they had, so a plan
    // adds to the stored one rather than replacing it.
    for (const auto& [node, parent] : plan->Entries) {
      tabula::Exec(tx, "UPDATE node SET setpar=? WHERE network=? AND node_no=?", parent, name,
                   node);
    }
    return true;
  });
  if (!valid) return tiller::Reply(400).WithHelp("计划中包含非法节点");
  return tiller::Reply(200);
}

tiller::ActionResult apiTopoReset(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request& r) {
  const std::string name = Get<std::string>(bag, "name");
  CheckAuth(bag, name, r);
  // The statement skips nodes that are already reset, so a second call straight after the first
  // reports 0 unless a node has changed in between.
  const tabula::Result res = tabula::Exec(database::MainDb(), kReset, name);
  return tiller::Reply(200).WithHelp("%d个节点被重置", tabula::RowsAffected(res));
}

// Text without any pair parses to an empty plan, which is refused here. Otherwise the parsed plan
// takes the place of the text, and apiTopoPlanPost reads it back as a topoPlan.
tiller::param::CheckResult CheckPlan(const std::string& text) {
  topoPlan plan = ParsePlan(text);
  if (plan.Entries.empty()) return tiller::param::CheckResult::Reject(kNoValidNode, {});
  return tiller::param::CheckResult::Replace(std::move(plan));
}

}  // namespace

// Works down the tree by recursion, which ends at an empty Children list. Lists are moved in and
// out at each level, so a caller that moves its list in has no subtree copied.
std::vector<shared::Topo> updateMasterVer(std::vector<shared::Topo> list,
                                          const shared::FwVerLookup& fwVer) {
  for (shared::Topo& t : list) {
    t.Children = updateMasterVer(std::move(t.Children), fwVer);
    shared::setMasterVer(t.Props, fwVer);
  }
  return list;
}

Json topoPlan::ToJson() const {
  std::map<std::string, Json> members;
  // JSON member names are text, so the node numbers are converted. In members they sort as text
  // too: "10" stands before "2".
  for (const auto& [node, parent] : Entries) members[std::to_string(node)] = parent;
  return platform::SortedObject(members);
}

// Pieces without a colon are skipped, and a node given twice keeps its last parent:
// "2:1,x,3:0,2:3" gives node 2 the parent 3 and node 3 the parent 0.
topoPlan ParsePlan(std::string_view text) {
  topoPlan plan;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
      plan.Entries[tabula::ParseInt(piece.substr(0, colon))] =
          tabula::ParseInt(piece.substr(colon + 1));
    }
    // Tested after the piece is handled, so that the last one is not lost, and before the next
    // line, where npos + 1 would wrap to 0 and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return plan;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // Each call makes a new parameter object, so the handlers below do not share one.
  const auto token = [] {
    return param::New<std::string>("t")->IsRequired()->WithHelp("访问令牌");
  };
  const auto name = [] {
    return param::New<std::string>("name")->IsRequired()->WithHelp("网络标识");
  };
  // "network" is optional here, unlike "name" in the endpoints below, since leaving it out asks
  // for all of the caller's networks.
  tiller::Register(
      tiller::api::New("/api/topology")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(token(), param::New<std::string>("network")->WithHelp("网络标识"))
                  ->WithActions(tilleraux::ValidateToken, apiTopology)
                  ->WithHelp("获取网络拓扑")),
      muxes);
  // CheckPlan runs as the checker of "plan", so the POST handler is not reached with a plan that
  // has no entries.
  tiller::Register(
      tiller::api::New("/api/topology/plan")
          ->WithHandlers(
              tiller::handler::GET()
                  ->WithParams(token(), name())
                  ->WithActions(tilleraux::ValidateToken, apiTopoPlanGet)
                  ->WithHelp("读取组网方案"),
              tiller::handler::New("POST")
                  ->WithParams(
                      token(), name(),
                      param::New<std::string>("plan")
                          ->IsRequired()
                          ->WithCheckers(param::NewChecker<std::string>(CheckPlan)->WithHelp(
                              "CSV格式<node-id>:<parent-id>,..."))
                          ->WithHelp("组网规则"))
                  ->WithActions(tilleraux::ValidateToken, apiTopoPlanPost)
                  ->WithHelp("保存组网方案")),
      muxes);
  tiller::Register(tiller::api::New("/api/topology/reset")
                       ->WithHandlers(tiller::handler::New("POST")
                                          ->WithParams(token(), name())
                                          ->WithActions(tilleraux::ValidateToken, apiTopoReset)
                                          ->WithHelp("重置网络拓扑")),
                   muxes);
}

}  // namespace vantor::api_topology
