// "/api/syslog": GET lists the caller's system-log entries, newest first, paged by anchor;
// POST records an event that a client reports for one of the caller's nodes.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_syslog {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_syslog
