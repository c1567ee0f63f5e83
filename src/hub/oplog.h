// The operation-log browser of one network: the action filters and column headers of a
// browsing page, the network's entities (the network number and the serials that report
// into it), and the log entries of the network or of one of its nodes, page by page.
//
// Stateless; safe for concurrent use. Database failures are raised; refusals are raised as
// replies.
#pragma once

#include <string>
#include <vector>

#include "hub/inspect.h"
#include "tabula/tabula.h"
#include "tiller/param/param.h"
#include "tiller/road.h"

namespace hub {

// The entities of the network number netNo: {netNo, 0, 0}, then one per node_id row of a
// serial whose net_id is netNo, with that node number; ordered by node number.
std::vector<entity> oplogEntities(tabula::Operator& db, const std::string& netNo);

// "/api/hub/oplog": its parameters after `t`, and its handler.
std::vector<tiller::param::ParamPtr> OplogParams();
tiller::ActionResult apiOplog(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                              platform::http::Request& r);

}  // namespace hub
