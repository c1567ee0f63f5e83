// GET "/api/auth": who holds a token of this service (user word, account number, roles and
// end of validity).
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_auth {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// Unix seconds as local time "YYYY-MM-DD hh:mm:ss".
std::string LocalTime(std::int64_t unixSeconds);

}  // namespace vantor::api_auth
