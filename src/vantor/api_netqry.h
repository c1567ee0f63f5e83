// GET "/api/net/query": how many networks there are, and how many match an identifier or owner.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_netqry {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_netqry
