// A node's rate chart: the upstream and downstream rates of its traffic buckets (table
// stats_traffic, filled by the statistics workers) over the last day, week or month before
// its newest bucket, with marks where its channel set or its run sessions changed.
//
// Stateless; safe for concurrent use. Database failures and a stored bucket time that does
// not read as "YYYY-MM-DD HH:MM" are raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "tabula/tabula.h"
#include "tiller/param/param.h"
#include "tiller/road.h"

namespace hub {

// One end of a mark: the bucket time, and the colour on the first end only.
struct anchor {
  std::optional<std::string> Color;  // "itemStyle": {"color"}, left out when absent
  std::string Axis;                  // "xAxis"
};

// The chart: one point per stored bucket, ascending; the lists are empty when the node has no
// bucket of the width, and are then written as null.
struct traficStats {
  std::vector<std::string> Time;
  std::vector<std::string> RateUp;
  std::vector<std::string> RateDown;
  std::vector<std::pair<anchor, anchor>> Marks;

  // {"time", "rate_up", "rate_down", "marks"}; "marks" left out when there is none.
  platform::Json ToJson() const;
};

// The chart of serial: unit "K" (kilobits per second) or "M" (megabits), period 1, 7 or 30
// days (buckets of 1, 5 and 10 minutes).
traficStats getTrafficStats(tabula::Operator& db, const std::string& serial,
                            const std::string& unit, std::int64_t period);

// "/api/hub/node/trafic": its parameters after `t`, and its handler.
std::vector<tiller::param::ParamPtr> TrafficParams();
tiller::ActionResult apiNodeTraffic(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                    platform::http::Request& r);

}  // namespace hub
