// Outbound requests to other HTTP services (the central account service, the dashboard's
// firmware lookup, peer servers): building a form request, running it with a default
// deadline, and reading a JSON reply envelope back into a typed record.
//
// Nothing here raises into the caller: failures come back as error values, and each one is
// also reported through the error-flow helper where it is caught. The functions keep no
// state of their own and are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "nimbus/ident.h"
#include "platform/http_client/http_client.h"
#include "tiller/reply.h"

namespace nimbus {

using Request = platform::http_client::Request;
using Response = platform::http_client::Response;

// The deadline a request without one is run with.
inline constexpr std::chrono::seconds kDefaultDeadline{9};

// "<base name of the running program> <version text>" (ExeName, SysVer): the User-Agent of
// every request built here.
std::string UserAgent();

// text escaped as a query component: blank as "+", every byte outside A-Z a-z 0-9 - . _ ~
// as upper-case %XX.
std::string QueryEscape(std::string_view text);

// application/x-www-form-urlencoded text: names in byte order, each name and value escaped
// as a query component (blank as "+", other bytes outside A-Z a-z 0-9 - . _ ~ as upper-case
// %XX), pairs joined by "&".
std::string EncodeValues(const Values& values);

// Builds a request carrying values: for "GET" and "DELETE" they replace the URL's query (no
// values: no query), for "POST" they are the body. Sets User-Agent and the form
// Content-Type; sets no deadline. Fails (no request) with the URL parser's message or
// "method '<m>' not supported" for any other method (the method is matched exactly).
std::pair<std::optional<Request>, gavel::Error> MakeRequest(std::string_view method,
                                                            std::string_view url,
                                                            const Values& values);

// Receives the request and its response; returns an error or none and may also raise.
using ResponseCallback = std::function<gavel::Error(const Request&, const Response&)>;

// Runs the request (with kDefaultDeadline from now when it carries none) and hands the
// response to callback when given. Returns the transport failure, or the callback's result
// (a failure raised in it is caught and returned).
gavel::Error ExecHttpRequest(const Request& request, const ResponseCallback& callback = {});

// Reads "data" into the caller's record; throws on a mismatch.
using DataReader = std::function<void(const platform::Json&)>;

// Runs a request whose answer is the JSON reply envelope. Returns none on code 200 (with
// "data" given to output when present); the peer's own Reply when its code is not 200; or a
// Reply with code 500, the failure's text as message and the call stack as data for any
// other failure (transport, deadline, HTTP status other than 200, a body that is no
// envelope, data that does not fit output).
std::optional<tiller::Reply> ExecTillerRequest(const Request& request,
                                               const DataReader& output = {});

// As above, reading "data" into output (through nlohmann's from_json); output is written
// only when the whole of "data" reads.
template <typename T>
requires(!std::is_invocable_v<T&, const platform::Json&>)
    std::optional<tiller::Reply> ExecTillerRequest(const Request& request, T& output) {
  return ExecTillerRequest(request, [&output](const platform::Json& data) {
    T value = output;
    data.get_to(value);
    output = std::move(value);
  });
}

}  // namespace nimbus
