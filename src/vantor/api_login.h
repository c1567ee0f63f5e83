// GET "/api/login": exchanges a token of the central service for a token of this service,
// refusing outdated versions of the field client applications.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers. The
// endpoint reads the token store, the role map and `dev_role` at request time.
#pragma once

#include <string_view>
#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_login {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// Whether a login of app at version ver is refused as outdated: only "quillx" and
// "quillops", when the part of ver before the first "." reads as 1 to 80 (a part that is not
// a number reads as 0).
bool VersionExpired(std::string_view app, std::string_view ver);

}  // namespace vantor::api_login
