// The top of the framework: the endpoint interface, the registry of mounted endpoints, their
// descriptions, and the manifest endpoint that lists them.
//
// Endpoints are declared explicitly: each API file exposes a function that builds its
// endpoints and calls Register; main calls those functions in a fixed order before the
// server starts. Nothing registers from a static initialiser. Register raises (the
// multiplexer's std::logic_error) for a path mounted twice on one multiplexer, which stops
// start-up. The registry is written during start-up and read afterwards (it is locked, so a
// late write is safe, if unwise).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/printf/printf.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "tiller/netrange.h"
#include "tiller/reply.h"
#include "tiller/road.h"
#include "tiller/spec.h"

namespace tiller {

namespace api {
class API;
}

// An endpoint as the registry and the server see it.
class API {
 public:
  virtual ~API() = default;
  // The path, beginning with "/".
  virtual const std::string& Endpoint() const = 0;
  // The descriptions of the handlers that are not hidden, printed in printer's language.
  virtual std::vector<ApiSpec> Spec(const platform::Printer* printer) const = 0;
  // The request road; never throws for a failure inside it (that is answered).
  virtual void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
};

using APIPtr = std::shared_ptr<API>;

// Mounts api on every multiplexer given (the process-wide default when none) and records it
// in the registry. A path ending in "/?" is mounted twice: as the subtree ending in "/" and
// as the exact path without it. Raises std::logic_error when a path is taken.
void Register(APIPtr api, const std::vector<platform::http::Mux*>& muxes = {});

// A copy of the registry: mount path to endpoint.
std::map<std::string, APIPtr> Registered();

// The registry's entries that endpoint and method select (see the manifest), sorted by
// endpoint and method in byte order.
std::vector<ApiSpec> Specs(std::string_view endpoint, std::string_view method,
                           const platform::Printer* printer);

// Builds (does not register) the manifest endpoint at the path: GET with the parameters
// endpoint, method, tags and tagsonly, admitted by range (null: every caller), gzip enabled.
std::shared_ptr<api::API> ListAPIs(std::string_view endpoint,
                                   std::shared_ptr<const NetRange> range);

}  // namespace tiller
