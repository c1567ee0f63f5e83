// The dashboard: the endpoints under "/api/hub/" through which the central service reads the
// networks and nodes of every owner, and what they share: the endpoint table, the admission
// chain (a token that the central service confirms, then the administrator role), the common
// parameters `t`, `page` and `limit`, the paging rule, the list reply `pageData` and the
// package's database handle.
//
// An endpoint is one row of the table in hub.cpp and one handler: its parameters after `t`,
// its help text and whether it needs the administrator role; Declare builds the rest.
//
// Thread-safety: declare runs once at program initialisation and Init once at service start,
// both on the start-up thread and before the server accepts requests; afterwards the handle is
// only read, so handlers may run concurrently in any number. Handlers keep no state of their
// own apart from the node-history cache (hub/node.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "platform/http/mux.h"
#include "tabula/page.h"
#include "tabula/tabula.h"
#include "tiller/arg/args.h"
#include "tiller/param/param.h"
#include "tiller/reply.h"
#include "tiller/road.h"
#include "tiller/tiller.h"

namespace hub {

inline constexpr char kTokenHelp[] = "ATRIUM的访问令牌";

// The common parameters, each in the one form every dashboard endpoint declares it: `t` a
// required text (help as given), `page` 1 or more (default 1), `limit` 1 to 100 (default 10).
// The checkers keep the framework's failure texts and show the dashboard's rule texts.
tiller::param::ParamPtr TokenParam(std::string help = kTokenHelp);
tiller::param::ParamPtr PageParam();
tiller::param::ParamPtr LimitParam();

// The paging rule of every paged list (tabula/page.h).
using tabula::kPageSql;
using tabula::Page;
using tabula::PageOf;
// The page of the arguments "page" and "limit" of bag.
Page PageOf(const tiller::arg::Args& bag);

// The reply of a paged list: the rows of the page (an array; null where an endpoint answers
// so) and the number of rows over all pages.
struct pageData {
  platform::Json List = platform::Json::array();
  std::int64_t Total = 0;

  // {"list": ..., "total": ...}
  platform::Json ToJson() const;
};

// One row of the endpoint table. Every endpoint answers GET only, on its exact path.
struct Endpoint {
  std::string path;
  tiller::Action handler;
  std::string help;
  // The parameters after `t`, in their declared order.
  std::vector<tiller::param::ParamPtr> params = {};
  // Whether the administrator role is checked after the token.
  bool admin = true;
  std::string tokenHelp = kTokenHelp;
  // Documented example replies (the manifest shows them; the first answers code 501).
  std::vector<tiller::Reply> examples = {};
};

// The endpoint of a table row: GET with `t` and the row's parameters, the chain
// ValidateToken, RoleIs(administrator) unless the row says otherwise, then the handler.
tiller::APIPtr Declare(const Endpoint& endpoint);

// A caller's network text as an identifier: "B:" put in front unless it begins so (so that
// "10023" and "B:10023" name one network); the empty text stays empty.
std::string NetName(std::string_view net);

// The most values that a list argument may stand for (the property filter once expanded, the
// actions), so that no request can build a statement past the database's placeholder limit.
inline constexpr std::size_t kMaxListItems = 1000;
// Raises the reply 400 "too many items in '<name>' (at most 1000)" when size exceeds it.
void CheckListSize(std::string_view name, std::size_t size);

// The endpoint table: every dashboard endpoint that the service offers.
std::vector<Endpoint> Endpoints();

// Registers every endpoint of the table on muxes (the process-wide multiplexer when empty).
// Raises std::logic_error when a path is taken.
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// Takes the shared pool of database::GetDB as the package's handle; raises GetDB's failure.
void Init();
// The package's handle; raises "hub: Init has not run" before Init.
tabula::DB& DB();

// Handlers of the table (hub/node.cpp).
tiller::ActionResult apiNode(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                             platform::http::Request& r);
tiller::ActionResult apiNodeStatsHist(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                      platform::http::Request& r);

}  // namespace hub
