// "/api/inspect": runs one of the named indicators (vantor/inspect.h) over a network that
// the caller owns, or over any network for callers whom the central service counts as
// privileged.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. The handler runs on any number of
// request threads at once and keeps no state.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_inspect {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_inspect
