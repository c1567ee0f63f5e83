// The value records of nodes that the service core's caches hold and the node, topology,
// status and dashboard code fills: `Node`, `Topo`, `nodeList` and `nodeCount`, with the row
// reader `rec2Node` and the firmware-version stamp `setMasterVer`.
//
// The records are plain values owned by one task at a time; a cached value is only read
// (reading and encoding a node's property set does not change it), so one may be written by
// many threads at once. Nothing here touches the database or the central service itself:
// the owner names and the firmware versions come through lookups that the caller passes in
// (the shared caches in the service), so that a miss is just "no entry". Nothing here raises
// except what a lookup raises.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "nimbus/trait.h"
#include "tabula/record.h"

namespace shared {

// Login and display name of an account of the central service.
struct UserInfo {
  std::string login;
  std::string name;
};

// The account's names by user id; nullopt when unknown.
using UserInfoLookup = std::function<std::optional<UserInfo>(std::int64_t uid)>;
// The master firmware version by versions key (app and mcu version, each "%d.%d.%d", joined
// by a line feed); nullopt when unknown.
using FwVerLookup = std::function<std::optional<std::string>(const std::string& key)>;

// One mesh base station of a network. Times are milliseconds since the epoch.
struct Node {
  nimbus::NetbNodeTrait Props;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::string Network;  // "B:" and the network number
  std::string Serial;
  std::int64_t ID = 0;       // row id, never written to JSON
  std::int64_t Devices = 0;  // attached devices; filled by the node list only
  std::int64_t Owner = 0;    // owner of the node's network
  std::int64_t NodeNo = 0;
  std::int64_t Parent = 0;  // 0 the root, -1 not networked
  std::int64_t Root = 0;
  std::int64_t Rev = 0;  // revision of the properties

  // The thirteen members in key order: "created", "device_count", "network", "node_no",
  // "owner", "owner_login", "owner_name" (from users; empty texts on a miss or without a
  // lookup), "parent", "props", "rev", "root", "serial", "updated".
  platform::Json ToJson(const UserInfoLookup& users) const;
  std::string MarshalJSON(const UserInfoLookup& users) const;
  // Reads the members "props" (through the property set's reader), "network", "serial",
  // "id", "device_count", "owner", "node_no", "parent", "root" and "rev" where present; the
  // times and the owner's names are not read. Returns the reader's error (a text where a
  // number belongs, or the reverse, included) with the record unchanged.
  gavel::Error UnmarshalJSON(std::string_view bytes);
  // The same from a parsed document; the properties of the service's own text are read whole,
  // those of outside text held to the bounds of property sets.
  gavel::Error FromJson(const platform::Json& doc,
                        platform::JsonOrigin from = platform::JsonOrigin::kOutside);
};

// The versions key of a property set: app_ver and mcu_ver reduced to "%d.%d.%d" each,
// joined by a line feed.
std::string FwVerKey(const nimbus::NetbNodeTrait& props);
// Sets "sys_ver" to the master version of the set's versions, "-" when fwVer has none (or
// is null).
void setMasterVer(nimbus::NetbNodeTrait& props, const FwVerLookup& fwVer);

// The master versions that a transaction is about to stamp, looked up before it begins: the
// look-up may wait on the central service, which no row lock or pooled connection may wait
// on. Inside the transaction, Known answers the keys that were asked and reads any other key
// as unknown, as for a node whose versions changed in between ("-", which every reader
// stamps afresh). Belongs to one task; Known's lookup is a copy that any thread may call.
class FwVerAnswers {
 public:
  explicit FwVerAnswers(FwVerLookup ask) : ask_(std::move(ask)) {}

  // Looks up the versions key of props, once per key; raises what the look-up raises.
  void Ask(const nimbus::NetbNodeTrait& props);
  // What was asked, and nothing else.
  FwVerLookup Known() const;

 private:
  FwVerLookup ask_;
  std::map<std::string, std::optional<std::string>> answers_;
};

// A node from a row of table node joined with its network's owner: the integer columns
// id, owner, node_no, parent, root, rev, device_count, created and updated (absent or NULL
// read 0), the texts network and serial, and props read into a fresh set (NULL or
// unreadable: empty). A negative parent forces "online" to "0"; "sys_ver" is stamped by
// setMasterVer.
Node rec2Node(const tabula::Record& row, const FwVerLookup& fwVer);

// One node of a topology tree. `Children` in ascending node number.
struct Topo {
  nimbus::NetbNodeTrait Props;
  std::string Serial;
  std::vector<Topo> Children;
  int Level = 0;
  std::int64_t Parent = 0;
  int Devices = 0;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  std::uint16_t NodeNo = 0;

  // "props", "serial", "children" (left out when empty), "level", "parent", "devices",
  // "created", "updated", "node_no".
  platform::Json ToJson() const;
};

// A network's topology: the roots with their descendants, and the unplaced nodes ("waif").
using Topology = std::pair<std::vector<Topo>, std::vector<Topo>>;

// A page of the node list.
struct nodeList {
  std::vector<Node> List;
  std::int64_t Total = 0;

  // {"list": [...], "total": n}; an empty list is [].
  platform::Json ToJson(const UserInfoLookup& users) const;
};

// The node counts of one network.
struct nodeCount {
  std::string Network;
  std::int64_t Total = 0;
  std::int64_t Online = 0;
  std::int64_t Offline = 0;
  std::int64_t Unused = 0;

  // "network", "total", "online", "offline", "unused".
  platform::Json ToJson() const;
};

}  // namespace shared
