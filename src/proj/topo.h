// The topology of one network: its node rows (table node) as a forest of shared::Topo in
// which every node hangs under the node whose number is its stored parent, and the list of
// nodes that cannot be placed ("waif"): those that are not networked (parent -1) and those
// whose parent is not in the tree (missing, itself unplaced, or part of a cycle).
//
// Stateless: every call reads the database afresh through the operator it is given (the
// main pool, or an open transaction of the calling thread), and callers cache the result
// themselves. Safe to call from any number of threads at once. Failures (the database, a
// props column that is not a JSON object of texts) are raised as gavel failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/node.h"
#include "tabula/tabula.h"

namespace proj {

using shared::Topo;
using shared::Topology;

// The topology of network ("B:" and its number). owner is an account number: rows are
// taken only when that account owns the network; 0 takes them whatever the owner. Returns
// (tree, waif), both empty for a network without nodes, an unknown network or another
// owner's. Roots keep the order in which the database returned the rows; children are in
// ascending node number; waif is newest first (created descending; equal times keep the
// rows' order). Every networked node carries its device count, an unnetworked one 0.
Topology GetTopo(const std::string& network, std::uint64_t owner, tabula::Operator& op);

// Places node under the node of list (searched depth first, at any depth) whose number is
// node's parent taken to 16 bits: node gets that node's level + 1 and joins its children,
// which stay in ascending node number. Returns nullopt when node was placed, and node itself
// with list unchanged when no such node is in list.
std::optional<Topo> insertNode(std::vector<Topo>& list, Topo node);

// The number of device rows attached to node number node of network.
std::int64_t GetDeviceCount(const std::string& network, std::int64_t node, tabula::Operator& op);

// The number of nodes in the subtree of t, t included.
std::size_t Len(const Topo& t);

}  // namespace proj
