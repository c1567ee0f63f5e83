// Traffic statistics: a node's rate and channel telemetry (rate_up, rate_down, channels,
// read through the view tv) folded into buckets of 10, 5 and 1 minutes in table
// stats_traffic, each with the mean rates, the channels reported and the run sessions seen.
//
// A pass over one node and width reads at most 1000 rows from one width before its newest
// stored bucket on, and writes the buckets from that newest one on: the newest is read whole
// and takes the place of its stored row (the bucket before it is read only in part and stays
// as stored). A node far behind thus catches up 1000 rows per pass. Retention counts back
// from the node's newest bucket of a width, not from now.
//
// The functions keep no state and take the database handle by reference: any thread may call
// them. Who raises and who reports is said at each one.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "set/set.h"
#include "tabula/tabula.h"

namespace stats {

// The bucket widths in minutes, in the order a worker computes them.
inline constexpr int kWidths[] = {10, 5, 1};

// One bucket while it is computed.
struct stat {
  set::Set Chans;
  set::Set Sessions;
  std::string Time;  // its bucket text
  double RateUp = 0;
  double RateDown = 0;
  double trafUp = 0;
  double trafDown = 0;
  double tuLen = 0;
  double tdLen = 0;
};

// The bucket text ("YYYY-MM-DD HH:MM", local time) of t for a width of agg minutes: width 10
// takes minutes b-5 to b+4 into bucket b, width 5 minutes b-3 to b+1, width 1 rounds to the
// nearest minute by the seconds; a bucket at minute 60 is the next hour's (and day's) first.
std::string tb(platform::Clock::TimePoint t, int agg);

// Brings the buckets of serial and width agg up to date in one transaction. Reports any
// failure (nothing is written then) and never raises.
void aggNodeTraffic(tabula::DB& db, std::string_view serial, int agg);

// Deletes serial's buckets of width agg that lie more than 60 (width 10), 14 (width 5) or 2
// days (any other) before its newest one. Raises on failure, also when the newest bucket text
// does not read.
void cleanNodeTraffic(tabula::DB& db, std::string_view serial, int agg);

// One clean-up pass over every node of table node, widths in kWidths order. The first failure
// is reported and ends the pass.
void cleanStatsTraffic(tabula::DB& db);

}  // namespace stats
