// Trace records of admitted API requests, in the W3C Trace Context style, and the three
// process-wide hooks that decide what happens to them.
//
// ApiOnEnter asks the trace-flag function whether the request gets a record (0: yes, not
// sampled; 1: yes, sampled; anything else: no), fills a record from the pool (the caller's
// traceparent header, when it matches, gives the trace id, the parent span and the flags)
// and attaches it to the request's context under "tillerTrace". ApiOnExit ends it: the
// post-response trace function sees the complete record, with the argument bag still valid,
// and must copy what it keeps; the record is then cleared and goes back to the pool.
//
// The hooks are installed during start-up, before the server accepts requests, and only read
// afterwards (installing is nevertheless atomic). The trace-flag function runs on every
// request task at once and must be safe for that. A record belongs to one request at a time.
// ApiOnEnter raises when the cryptographic random source fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/http/request.h"
#include "platform/records/records.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"

namespace tiller {

// The request-context key under which a trace record travels with its request.
inline constexpr char kTraceKey[] = "tillerTrace";

using ServiceInfo = platform::ServiceInfo;

// Trace state entries (key=value), written newest first. Safe for concurrent use.
class traceState {
 public:
  // Sets key to val and makes it the newest entry.
  void Put(std::string key, std::string val);
  // "k=v" for every entry, from the highest order number to the lowest, joined by ",".
  std::string String() const;
  void Clear();

 private:
  struct orderedPair {
    std::string key;
    std::string val;
    std::uint16_t ord = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, orderedPair> entries_;
  std::uint16_t max_ = 0;
};

class TraceContext {
 public:
  std::shared_ptr<const ServiceInfo> Service;  // the installed service information, or null
  std::map<std::string, std::string> Attrs;
  platform::http::Request* Request = nullptr;  // the request being traced (not owned)
  std::optional<tiller::Reply> Reply;          // attached at the end
  arg::Args* Args = nullptr;                   // attached before the actions run (not owned)
  std::string Route;                           // the endpoint path as declared
  std::string SpanId;                          // 16 lower-case hexadecimal digits
  std::string SpanName;                        // method, blank, URL path
  std::string TraceId;                         // 32 lower-case hexadecimal digits
  std::string ParentSpanId;                    // from the caller, or empty
  traceState states;
  std::int64_t StartTime = 0;  // nanoseconds since the Unix epoch
  std::int64_t EndTime = 0;
  std::uint8_t Flags = 0;  // bit 0: sampled

  // "00-<trace id>-<span id>-<flags as two hex digits>".
  std::string Traceparent() const;
  // Sets EndTime, calls callback (when given) with the record, then clears the record; it
  // returns to the pool when its last handle drops.
  void End(const std::function<void(TraceContext&)>& callback);
  // Empties every field. End does this; the pool does it again for a record that was
  // dropped without End, so that no request data passes to the next request.
  void Clear();
};

using TraceFlagFunc = std::function<int(const platform::http::Request&)>;
using PostResponseTrace = std::function<void(const TraceContext&)>;

// Installs the trace-flag function; null restores the default (1 for about one request in a
// hundred, else 0).
void WithTraceFlagFunc(TraceFlagFunc f);
// Installs a copy of info when given; none leaves the installed information.
void WithServiceInfo(const std::optional<ServiceInfo>& info);
// Installs the post-response trace function (null: none).
void WithPostResponseTrace(PostResponseTrace f);
// Installs the framework's clock: the start and end of trace records and the Date of the
// answer to HEAD (null: the system clock). Not owned; it must outlive the requests.
void WithClock(const platform::Clock* clock);
// The installed clock.
const platform::Clock& FrameworkClock();

// Starts the request's trace: returns the record attached to the request, or null when the
// trace-flag function declines.
std::shared_ptr<TraceContext> ApiOnEnter(platform::http::Request& r, std::string_view route);
// The record travelling with the request, or null.
std::shared_ptr<TraceContext> GetTraceContext(const platform::http::Request& r);
// Ends the request's trace (when it has one) with reply and detaches the record.
void ApiOnExit(platform::http::Request& r, const Reply& reply);

// A uniform pseudo-random number in [0, 1) from a per-thread generator (not for secrets).
double UniformRandom();
// n bytes from the cryptographic random source as 2n lower-case hexadecimal digits; raises
// when the source fails.
std::string generateW3CId(std::size_t n);

}  // namespace tiller
