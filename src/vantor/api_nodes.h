// "/api/node/replace", "/api/nodes" and "/api/node/summary": a node moved onto new hardware
// (its row keeps number, network and revision under a new serial), the maintenance tools'
// look-up of a serial or a network's nodes (administrators) and their bulk edit of the
// caller's nodes under the revision rule, and the caller's node counts with the traffic rates
// of the latest root node.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when a path is already mounted. The handlers run on any number of request
// threads at once; the bulk edit resolves firmware versions before its transaction begins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/http/mux.h"
#include "shared/node.h"
#include "tiller/param/checker.h"

namespace vantor::api_nodes {

// Builds the endpoints and registers them on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The edits of a bulk edit in line order: serial (canonical), rev, parent (-2 keeps the
// stored one) and the line's other properties.
struct NodeEdits {
  std::vector<shared::Node> list;
  platform::Json ToJson() const;
};

// The check of the node-list text: one comma-form property list per line holding "serial",
// "rev" and, optionally, "parent"; refuses with the first bad line's text, or when no line
// holds a node. Accepted texts are replaced by their NodeEdits.
tiller::param::CheckResult ParseNodeEdits(const std::string& text);

}  // namespace vantor::api_nodes
