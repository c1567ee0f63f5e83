// "/api/device": GET lists the devices under one of the caller's nodes, DELETE removes one
// device of the caller's networks by its MAC address. Declaring the endpoint also starts the
// device janitor, which runs for the life of the process and opens the shared pool only after
// its first sleep.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers. The janitor
// is started once, whatever the number of declarations.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_device {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty),
// and starts the device janitor on the shared pool.
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_device
