// "/api/heartbeat": gateways (trusted addresses, no token) and client applications (the
// network owner's token) report the properties of a network's nodes and devices as property
// lines; the sorted batch goes to the heartbeat worker, and the caller is answered once the
// worker has taken it. A client's "updated" is its heartbeats' time, and one more than a day
// ahead of the service's clock is refused (400); a gateway's heartbeats take the service's
// time. The worker (heartbeat.h) is a task of the service's start-up list, started right
// after the declarations; it opens the shared pool only at its first batch.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted on one of the multiplexers.
#pragma once

#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_heartbeat {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_heartbeat
