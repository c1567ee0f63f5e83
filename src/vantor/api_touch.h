// "/api/touch": for callers whom the central service counts as privileged, the network and
// root node of a node known by its serial (GET), and the overwrite of the node's version
// properties (POST; other stored keys stay).
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. The handlers run on any number of
// request threads at once; the central service is asked before any transaction begins.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_touch {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_touch
