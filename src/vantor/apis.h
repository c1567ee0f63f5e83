// The program's endpoint list: every API file's declaration, called in one fixed order.
//
// DeclareAPIs runs once, on the start-up thread, before the configuration is loaded and
// before the server accepts requests (endpoints read their settings at request time). It
// raises std::logic_error when a path is mounted twice. The manifest "/api" is not declared
// here: service start builds it, as its access range depends on the configuration.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor {

// Declares every endpoint on muxes (the process-wide multiplexer when empty).
void DeclareAPIs(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor
