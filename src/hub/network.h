// The networks of every owner as the dashboard shows them: one network's detail (its
// topology, when it last reported and how long it has run without an offline node), the
// paged and filtered network list with each network's status figures and the master
// firmware version of its root, and the network and node counts.
//
// Stateless: every call reads the database afresh; any thread may call. Failures of the
// database and of the version look-up are raised, and fail the whole request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "hub/hub.h"
#include "hub/node.h"
#include "platform/clock/clock.h"
#include "tabula/tabula.h"

namespace hub {

// The master firmware version of an mcu and an app version, "" when the central service
// knows none; raises when it cannot say.
using MasterVersion = std::function<std::string(std::string_view mcu, std::string_view app)>;

// The running-time text of d: "45s" below a minute, then "3m", "2h 5m", "1d 2h 0m" (seconds
// dropped once minutes show).
std::string WorkTime(std::chrono::seconds d);

// The detail {"netid", "title", "updated", "tree", "waif", "work_time", "tree_cnt",
// "waif_cnt"} of network name (as given), of owner when 1 or more; nullopt when there is no
// such network. "tree" and "waif" are [] when empty.
std::optional<platform::Json> networkDetail(tabula::Operator& db, const platform::Clock& clock,
                                            const std::string& name, std::int64_t owner);

// One page, in name order, of the networks whose name is title (title "B:..."), or "B:" +
// title, or whose title contains it (empty: every network); of owner when 1 or more; with a
// status report since the start of the local day alive − 1 days back when alive is above 1.
// Rows {"netid", "title", "online", "offline", "disable", "updated", "owner" (a text),
// "version", "short_off_cnt", "long_off_cnt"}; "list" is [] when nothing matches and null
// for a page past the last. version is asked once per row whose root has both versions.
pageData networkList(tabula::Operator& db, NodeStatsCache& histories, const MasterVersion& version,
                     const platform::Clock& clock, const std::string& title, std::int64_t owner,
                     std::int64_t alive, Page page);

// {"proj_cnt", "dev_cnt", "on_cnt", "off_cnt", "dis_cnt"} of owner's networks (every
// network when owner is below 1).
platform::Json netSummary(tabula::Operator& db, std::int64_t owner);

tiller::ActionResult apiNetwork(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                platform::http::Request& r);
tiller::ActionResult apiNetworkSummary(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                       platform::http::Request& r);

}  // namespace hub
