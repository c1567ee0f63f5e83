// GET "/api/queue": puts a datum at the front of one of the service's work queues, for
// trusted callers only (loopback, the configured ranges, forwarded addresses of a trusted
// proxy; anyone else gets a plain 404). Without a name it lists the queues. Today there is one,
// "stat": the traffic statistics queue, whose worker then takes that serial next.
//
// declare runs once during program initialisation, before the server starts: it fills the
// queue table and raises std::logic_error when the path is already mounted.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/http/mux.h"

namespace vantor::api_queue {

// The longest datum taken: the widest serial any table holds.
inline constexpr std::size_t kMaxData = 128;

void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_queue
