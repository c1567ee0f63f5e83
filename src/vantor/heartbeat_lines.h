// The batches that "/api/heartbeat" hands to the heartbeat worker, and the sorting of a
// request's property lines into node and device items. Kept apart from the worker, which
// needs the whole service, so that the line parsing builds on its own (fuzzing).
//
// SortLines and chans keep no state and are safe anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbus/prop.h"
#include "osprey/log.h"
#include "set/set.h"

namespace vantor {

// One request's heartbeat.
struct heartQue {
  std::string network;               // "B:" and the number
  std::string remote;                // the caller as the server sees it, host:port
  std::vector<nimbus::Prop> props;   // node items
  std::vector<nimbus::Prop> dprops;  // device items
  bool notify = false;               // no token: a gateway's batch
};

// The debug log of heartbeats ("heartbeats.log"); writes only with debug logging on.
const osprey::Debugger& HeartbeatLog();

// The request's defaults for its lines.
struct LineDefaults {
  std::int64_t nodeid = 0;
  std::int64_t parent = -1;  // below 0: lines keep "_parent" unset
  std::string type;
  std::int64_t received = 0;  // receipt time, Unix milliseconds
  std::int64_t now = 0;       // the service's time, Unix milliseconds
};

// Parses each comma-form line and sorts it into q.props ("_type" "node") or q.dprops ("net",
// "usb") with its control keys defaulted; drops lines whose "_nodeid" text is not one of
// nodes (texts compared, so "03" is not node 3), or whose type is none of the three, and
// removes a "_parent" that names no node of nodes ("0" and "-1" always stay). A node line
// loses the values that its telemetry records could not hold: a "rate_up" or "rate_down"
// that is no decimal number the rate column takes (a whole number of at most 18 digits, or
// one with a fraction or an exponent below 1e17, one sign), a "channels" whose list is longer
// than 255 characters, a "runtime_id" whose rate session (runSession at the second of d.now)
// is longer than 64. Lines that do not parse are dropped. Each step is written to the debug
// log, with the values of keys ending in "_pwd" masked.
void SortLines(const std::vector<std::string>& lines, const LineDefaults& d, const set::Set& nodes,
               heartQue& q);

// The session of a node's rate records: "run:", its run identifier, "@", the receipt second.
std::string runSession(std::string_view run, std::int64_t second);

// The digit runs of text, without repeats, sorted as texts and joined by ",".
std::string chans(std::string_view text);

// A line as the logs show it: a JSON object whose values of keys ending in "_pwd" (WiFi
// passwords) are masked.
std::string ShownLine(const nimbus::Prop::Map& m);

// The value of key in m, "" when absent.
std::string LineField(const nimbus::Prop::Map& m, std::string_view key);

}  // namespace vantor
