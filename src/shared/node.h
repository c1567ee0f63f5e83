// The node records that the shared caches hold and the node, topology and status packages
// fill: `Node` (one node of a network), `nodeList` (a page of the node list), `Topo` (one
// node of a topology tree) and `nodeCount` (the node counts of one network). Declared here
// once, below every package that carries them; the node package adds the typed property set
// and the JSON forms it writes.
//
// Plain values without locks: a record belongs to one task, or is shared immutable (the
// caches hand out shared_ptr<const ...>).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace shared {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// One node of a network (table node).
struct Node {
  Millis Created{};
  Millis Updated{};
  std::string Network;  // "B:" and the network number
  std::string Serial;   // hardware serial number
  std::int64_t ID = 0;  // row id
  std::int64_t Devices = 0;
  std::int64_t Owner = 0;   // user id of the network's owner
  std::int64_t NodeNo = 0;  // 1 and up within the network
  std::int64_t Parent = 0;  // 0 for the root, -1 when not networked
  std::int64_t Root = 0;
  std::int64_t Rev = 0;  // property revision
};

// A page of the node list.
struct nodeList {
  std::vector<Node> List;  // "list"
  std::int64_t Total = 0;  // "total"
};

// One node of a topology tree.
struct Topo {
  std::string Serial;
  std::vector<Topo> Children;  // ascending node number
  std::int64_t Level = 0;
  std::int64_t Parent = 0;
  std::int64_t Devices = 0;
  std::int64_t Created = 0;  // milliseconds
  std::int64_t Updated = 0;  // milliseconds
  std::uint16_t NodeNo = 0;
};

// The node counts of one network.
struct nodeCount {
  std::string Network;
  std::int64_t Total = 0;
  std::int64_t Online = 0;
  std::int64_t Offline = 0;
  std::int64_t Unused = 0;
};

// {"network", "total", "online", "offline", "unused"}.
void to_json(platform::Json& j, const nodeCount& c);

}  // namespace shared
