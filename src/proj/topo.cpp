#include "proj/topo.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/printf/printf.h"
#include "gavel/gavel.h"

namespace proj {
namespace {

constexpr char kNodesOfOwner[] =
    "SELECT n.node_no,n.serial,n.parent,n.created,n.updated,n.props FROM node n "
    "JOIN network nt ON nt.name=n.network WHERE nt.owner=? AND n.network=?";
constexpr char kNodesOfAnyOwner[] =
    "SELECT n.node_no,n.serial,n.parent,n.created,n.updated,n.props FROM node n "
    "JOIN network nt ON nt.name=n.network WHERE n.network=?";
// One statement for the whole network instead of one per node: a full network is read in two.
constexpr char kDevicesPerNode[] =
    "SELECT node,COUNT(*) AS devices FROM device WHERE network=? GROUP BY node";

Topo FromRow(const tabula::Record& row) {
  Topo t;
  t.Serial = row.Str("serial");
  if (auto [props, present] = row.NStr("props"); present) {
    if (gavel::Error err = t.Props.Decode(props))
      gavel::Raise(platform::Sprintf("props of node '%s': %s", t.Serial, err.Text()));
  }
  t.Parent = row.Int("parent");
  t.NodeNo = static_cast<std::uint16_t>(row.Int("node_no"));
  t.Created = row.Int("created");
  t.Updated = row.Int("updated");
  return t;
}

std::map<std::int64_t, int> DevicesPerNode(const std::string& network, tabula::Operator& op) {
  std::map<std::int64_t, int> counts;
  tabula::FetchRow(tabula::Query(op, kDevicesPerNode, network), [&](const tabula::Record& row) {
    counts[row.Int("node")] = static_cast<int>(row.Int("devices"));
    return true;
  });
  return counts;
}

// Places pending nodes pass by pass, so that a chain whose rows came children first still
// hangs together; stops at the first pass that places nothing. Returns what stays unplaced,
// in its order.
std::vector<Topo> PlacePending(std::vector<Topo>& tree, std::vector<Topo> pending) {
  while (!pending.empty()) {
    std::vector<Topo> left;
    for (Topo& node : pending) {
      if (std::optional<Topo> back = insertNode(tree, std::move(node)))
        left.push_back(std::move(*back));
    }
    const bool placedNone = left.size() == pending.size();
    pending = std::move(left);
    if (placedNone) break;
  }
  return pending;
}

}  // namespace

Topology GetTopo(const std::string& network, std::uint64_t owner, tabula::Operator& op) {
  std::vector<Topo> rows;
  tabula::FetchRow(owner != 0 ? tabula::Query(op, kNodesOfOwner, owner, network)
                              : tabula::Query(op, kNodesOfAnyOwner, network),
                   [&](const tabula::Record& row) {
                     rows.push_back(FromRow(row));
                     return true;
                   });
  const bool anyNetworked =
      std::any_of(rows.begin(), rows.end(), [](const Topo& t) { return t.Parent >= 0; });
  const std::map<std::int64_t, int> devices =
      anyNetworked ? DevicesPerNode(network, op) : std::map<std::int64_t, int>{};

  std::vector<Topo> tree, pending, unnetworked;
  for (Topo& node : rows) {
    if (node.Parent < 0) {
      unnetworked.push_back(std::move(node));
      continue;
    }
    if (const auto it = devices.find(node.NodeNo); it != devices.end()) node.Devices = it->second;
    if (node.Parent == 0) {
      tree.push_back(std::move(node));
    } else if (std::optional<Topo> back = insertNode(tree, std::move(node))) {
      pending.push_back(std::move(*back));
    }
  }
  std::vector<Topo> waif = PlacePending(tree, std::move(pending));
  waif.insert(waif.end(), std::make_move_iterator(unnetworked.begin()),
              std::make_move_iterator(unnetworked.end()));
  std::stable_sort(waif.begin(), waif.end(),
                   [](const Topo& a, const Topo& b) { return a.Created > b.Created; });
  return {std::move(tree), std::move(waif)};
}

std::optional<Topo> insertNode(std::vector<Topo>& list, Topo node) {
  const auto parent = static_cast<std::uint16_t>(node.Parent);
  for (Topo& t : list) {
    if (t.NodeNo == parent) {
      node.Level = t.Level + 1;
      const auto at =
          std::upper_bound(t.Children.begin(), t.Children.end(), node.NodeNo,
                           [](std::uint16_t no, const Topo& child) { return no < child.NodeNo; });
      t.Children.insert(at, std::move(node));
      return std::nullopt;
    }
    if (std::optional<Topo> back = insertNode(t.Children, std::move(node))) {
      node = std::move(*back);
    } else {
      return std::nullopt;
    }
  }
  return node;
}

std::int64_t GetDeviceCount(const std::string& network, std::int64_t node, tabula::Operator& op) {
  std::int64_t n = 0;
  tabula::Scan(op.QueryRow("SELECT COUNT(*) FROM device WHERE network=? AND node=?", network, node),
               n);
  return n;
}

std::size_t Len(const Topo& t) {
  std::size_t n = 1;
  for (const Topo& c : t.Children) n += Len(c);
  return n;
}

}  // namespace proj
