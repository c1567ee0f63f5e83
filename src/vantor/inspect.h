// The indicators of "/api/inspect": named read-only measurements of one network, each
// yielding JSON for the reply envelope or a byte stream that is sent as it is.
//
// The table is built once, at its first use during program initialisation, and only read
// afterwards; the indicators are stateless and read the database through the operator they
// are given, so any number of requests may run them at once. Database failures are raised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/json/json.h"
#include "platform/http/response_writer.h"
#include "tabula/tabula.h"
#include "tiller/reply.h"
#include "tiller/road.h"

namespace vantor::inspect {

// What an indicator yields: JSON data, or a stream copied raw with its content type (empty:
// "application/octet-stream").
struct Reading {
  std::variant<platform::Json, std::shared_ptr<tiller::Reader>> data;
  std::string contentType;
};

// (network number, row limit, text argument, database) -> the reading.
using lookingGlass =
    std::function<Reading(std::int64_t net, int limit, const std::string& arg, tabula::Operator&)>;

// "node_stats" and "lan_rates".
const std::map<std::string, lookingGlass>& Indicators();

// The newest `limit` "node_stats" telemetry rows of the serials that ever reported network
// number net, newest created first: [{"stat", "time", "created", "updated"}] in Unix seconds;
// null when there is none.
Reading nodeStats(std::int64_t net, int limit, const std::string& arg, tabula::Operator& db);

// Each node of "B:<net>" with its latest "rate_up" (0 when it never reported one):
// [{"node_no", "node_name", "serial", "rate"}] in the database's order; null without nodes.
Reading lanRates(std::int64_t net, int limit, const std::string& arg, tabula::Operator& db);

// Answers with a reading: JSON as a 200 reply, a stream written raw to w (status 200). A
// failure while copying is raised after what was already sent.
tiller::ActionResult Answer(Reading reading, platform::http::ResponseWriter& w);

}  // namespace vantor::inspect
