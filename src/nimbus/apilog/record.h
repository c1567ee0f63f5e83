// One API call as the outside API-call-record collector receives it, built from the
// framework's trace record of a finished request, and its two JSON forms: the compact,
// HTML-safe array that a batch is posted as, and the indented form of the debug log.
//
// Access tokens and gateway authentication keys never enter a record in clear: the
// argument "t" in the argument text, the "token" of the login reply and the "key" of each
// network in the reply of the network list are replaced by kMask. The masks work on the
// values themselves, never on a text read back, and what they cannot mask is left out.
// Records are plain values; the functions here are pure, safe for concurrent use, and never
// raise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "tiller/trace.h"

namespace nimbus::apilog {

// What stands in place of a secret.
inline constexpr char kMask[] = "******";

struct Record {
  std::string Traceparent;  // "00-<trace id>-<span id>-<flags>"
  std::string PrevSpan;     // the caller's span id, or ""
  std::string Environ;
  std::string ServiceName;
  std::string ServiceAddr;
  std::string HttpMethod;
  std::string HttpRoute;  // the endpoint's declared path
  std::string APIPath;    // the request's URL path
  std::string CliAddr;    // the peer as host and port
  std::string UserAgent;
  std::map<std::string, std::string> Indexes;  // attributes keyed "#name" and the like
  std::map<std::string, std::string> Props;    // every other attribute
  std::string Args;                            // the argument bag's text, or ""
  std::string Reply;                           // the reply's JSON text, or ""
  std::int64_t StartNano = 0;
  std::int64_t SpentNano = 0;
  std::int64_t LoggedNano = 0;
};

// The record of a finished request; logged_nano is the time of building (nanoseconds since
// the epoch). Fields whose source the trace record lacks stay empty.
Record NewRecord(const tiller::TraceContext& trace, std::int64_t logged_nano);

// The record as a JSON object, every key always present, in the collector's order.
platform::Json ToJson(const Record& record);

// A batch as posted: one compact JSON array, "<", ">" and "&" escaped, ending in "\n".
std::string EncodeBatch(const std::vector<Record>& batch);

// A record as the debug log shows it: indented by four blanks, no HTML escapes, ending in
// "\n".
std::string DebugText(const Record& record);

// The bag's text (tiller::arg::Args::String) with every value of the argument "t" replaced
// by kMask; "" when the bag has a value without a JSON form.
std::string MaskedArgs(const tiller::arg::Args& bag);

// The reply's JSON text with the secrets of the route's reply data masked: "token" of the
// login reply ("/api/login"), "key" of every item of the network list ("/api/networks"),
// and the query of the URL that the framework's refusal of an unreadable body echoes. A
// reply of those routes whose payload is not JSON is written without its payload.
std::string MaskedReply(const tiller::Reply& reply, std::string_view route);

}  // namespace nimbus::apilog
