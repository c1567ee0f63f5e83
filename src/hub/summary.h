// Overview figures across all owners: what one day added (networks, nodes, connection
// sessions) and the number of networks per province with one map position each.
//
// The day is a local calendar date, yet networks and nodes are counted between its 00:00:00
// and 23:59:59 read as UTC (their millisecond columns), while sessions are counted between
// the same two texts read by the database in its own zone: the central service's dashboard
// relies on these figures as they are.
//
// Stateless; safe for concurrent use. Database failures are raised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tabula/tabula.h"
#include "tiller/param/param.h"
#include "tiller/road.h"

namespace hub {

struct netSummaryDaily {
  std::string Date;         // "YYYY-MM-DD"; "" when there is no network at all
  std::int64_t NetCnt = 0;  // networks created that day
  std::int64_t ActCnt = 0;  // nodes created that day
  std::int64_t ConCnt = 0;  // distinct connection sessions that reported "rx_count" that day

  // {"date", "net_cnt", "act_cnt", "con_cnt"}
  platform::Json ToJson() const;
};

// The figures of date ("YYYY-MM-DD"); without one, of the local date on which the oldest
// network was created. Raises for a date that ParseUtcDate refuses.
netSummaryDaily dailySummary(tabula::Operator& db, const std::string& date);

// {"position": {province: [longitude, latitude]}, "ranking": [{"name", "value"}] or null}
platform::Json dataProvince(tabula::Operator& db);

// The date checker's failure for a text that is not a date of the form yyyy-mm-dd.
inline constexpr char kDateFailure[] = "invalid date '%s': want yyyy-mm-dd";

// "/api/hub/network/summary/daily" and "/api/hub/data/province".
std::vector<tiller::param::ParamPtr> DailyParams();
tiller::ActionResult apiNetSummaryDaily(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                        platform::http::Request& r);
tiller::ActionResult apiDataProvince(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                     platform::http::Request& r);

}  // namespace hub
