// "/api/net/stat": per network of the caller, its node count with the online and offline
// nodes of its topology tree and the unplaced nodes. Only the caller's own networks are
// counted, whatever the caller's roles.
//
// A list is kept in the shared netStatCache for 2 s under the caller's account and the
// argument, so a node's change shows up to the same caller at most 2 s late.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. The handler runs on any number of
// request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/mux.h"
#include "shared/node.h"
#include "tabula/tabula.h"

namespace vantor::api_netstat {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The counts of network, from its topology as account owns it (all zero for a network of
// another owner or without nodes). Database failures are raised.
shared::nodeCount netStat(const std::string& network, std::uint64_t account, tabula::Operator& db);

}  // namespace vantor::api_netstat
