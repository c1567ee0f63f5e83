// AP disconnect statistics: per node and day, how often the AP side stopped reporting and
// came back, short (under 90 s) and long, counted from the node's `sys_uptime` telemetry rows
// (one per boot) into table stats_status.
//
// An interruption runs from the `updated` of one boot row to the `created` of the next. A
// short one counts on the local date of its end. A long one is split at 00:00 UTC of the days
// after the local date of its start: the first boundary always counts (short when it lies
// less than 90 s after the start), then every further boundary up to the end, each on its UTC
// date. A recount replaces the stored counts of the keys it produces and starts at the date
// of the node's newest stored row, so a day is recounted from the rows of that window.
//
// Every function takes the database handle by reference and keeps no state: any thread may
// call them. `apDisconnectCount` and `clearApDisconnectCount` report their failures through
// gavel and never raise; `Commit` raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "tabula/tabula.h"

namespace stats {

// One row of stats_status.
struct statusItem {
  std::string NetID;  // the node's network, "B:" and its number
  std::string SN;
  std::string Ver;   // master firmware version, "-" when unknown
  std::string Prop;  // kBelow90 or kOver90
  std::string Date;  // YYYY-MM-DD
  double Val = 0;
  std::uint8_t NodeID = 0;
};
using stateStatus = std::vector<statusItem>;

inline constexpr char kBelow90[] = "ap_down_below_90";
inline constexpr char kOver90[] = "ap_down_over_90";

// The master firmware version of an mcu and an app version, "" when the central service
// knows none; raises when it cannot say.
using MasterVersion = std::function<std::string(std::string_view mcu, std::string_view app)>;

// Writes items in one transaction: each item's row is inserted, or its stored val replaced.
// Nothing for an empty list. Raises (after rolling back) on failure.
void Commit(const stateStatus& items, tabula::DB& db);

// Recounts the node of serial. A node without a row writes nothing; the version is asked of
// masterVer (once, before counting) only when the node has both `mcu_ver` and `app_ver`.
// The short counts are committed first, the long ones in a second transaction. Any failure
// is reported and ends the recount.
void apDisconnectCount(tabula::DB& db, std::string_view serial, const MasterVersion& masterVer);

// One clean-up pass: deletes the counts dated before the local date 90 days before now.
// Reports a failure.
void clearApDisconnectCount(tabula::DB& db, const platform::Clock& clock);

}  // namespace stats
