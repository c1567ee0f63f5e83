// "/api/topology", "/api/topology/plan" and "/api/topology/reset": the topology of the
// caller's networks (of any network named, for holders of the developer role), the stored
// topology plan (each node's planned parent) and the reset of a network's nodes to the state
// of nodes that are not networked.
//
// A computed topology is kept in the shared topoCache for 3 s under the owner filter it was
// computed with and the network, so a cached answer reaches only callers whose filter would
// compute the same rows; the plan and the reset leave the cache alone.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when a path is already mounted. The handlers run on any number of request
// threads at once; the functions below keep no state and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "platform/http/mux.h"
#include "shared/node.h"

namespace vantor::api_topology {

// Builds the endpoints and registers them on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// list with "sys_ver" of every node, at every depth (children first), set to the master
// firmware version that fwVer gives for the node's versions, "-" where it gives none.
std::vector<shared::Topo> updateMasterVer(std::vector<shared::Topo> list,
                                          const shared::FwVerLookup& fwVer);

// A topology plan: node number -> planned parent number (0: none designated).
struct topoPlan {
  std::map<std::int64_t, std::int64_t> Entries;

  // The entries as an object from decimal node number to parent, keys in byte order.
  platform::Json ToJson() const;
};

// Reads "<node>:<parent>,...": pieces without ":" are skipped, each part is a base-10 64-bit
// number (0 when it does not read as one, the nearest bound when out of range), and a later
// piece for a node replaces an earlier one. The plan may be empty.
topoPlan ParsePlan(std::string_view text);

}  // namespace vantor::api_topology
