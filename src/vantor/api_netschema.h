// GET "/api/net/schema": the network-level configuration schema of the caller's account, or a
// named one, from the configuration directory.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_netschema {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_netschema
