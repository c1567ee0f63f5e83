// Outbound HTTP(S) over libcurl: one blocking exchange per call, the whole response read
// into memory.
//
// Connections are reused: each thread keeps its own curl handle (and with it its own
// connection cache), so a handle is never shared between threads and callers need no lock.
// Proxies from the environment are ignored, no signals are used for time-outs, redirects are
// not followed, and TLS peers are verified. An https URL whose host is an IP address literal
// without a port, sent with a Host field that names another host, is verified against that
// name instead of the address (a handle of its own serves that one call).
//
// Do is safe to call from any thread; it raises nothing and returns transport failures
// (refused, timed out, TLS) as an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gavel/gavel.h"

namespace platform::http_client {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  // Sent as given, in order; a header with an empty value is sent empty.
  HeaderList headers;
  // The Host field; empty: the URL's host and port.
  std::string host;
  std::string body;
  // The whole exchange must end before it; none: no time limit of the client's own.
  std::optional<Clock::time_point> deadline;

  // The value of the first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;
  std::string status_text;  // code and reason phrase as the peer sent them: "404 Not Found"
  HeaderList headers;       // of the final response, in order
  std::string body;

  std::string Header(std::string_view name) const;
};

// Largest response body read; a longer one fails the exchange.
inline constexpr std::size_t kMaxBody = 64 << 20;

// Runs the exchange. Returns none with out filled when a response arrived (whatever its
// status), else the failure: "<METHOD> \"<url without query>\": deadline exceeded" when the
// deadline passed, otherwise the transport's own description.
gavel::Error Do(const Request& req, Response& out);

}  // namespace platform::http_client
