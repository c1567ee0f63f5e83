// "/api/device": GET lists the devices under one of the caller's nodes, DELETE removes one
// device of the caller's networks by its MAC address. The device janitor (device.h) is a
// task of the service's start-up list, started right after the declarations.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_device {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_device
