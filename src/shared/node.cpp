/*
 * Turns database rows and JSON texts into node records and the records back into JSON. rec2Node
 * reads a row and lets setMasterVer stamp the firmware version, whose lookup key FwVerKey derives
 * from the node's own properties. FwVerAnswers stands in front of a slow lookup: Ask gathers the
 * answers first, and Known then hands out a lookup that answers from memory. The lookups are
 * passed in and may be null, in which case default texts are written.
 */
#include "shared/node.h"

#include <stdexcept>
#include <utility>

#include "base/printf/printf.h"
#include "nimbus/version.h"

namespace shared {

using platform::Json;

Json Node::ToJson(const UserInfoLookup& users) const {
  UserInfo who;
  if (users) {
    if (std::optional<UserInfo> found = users(Owner)) who = std::move(*found);
  }
  Json j = Json::object();
  j["created"] = Created;
  j["device_count"] = Devices;
  j["network"] = Network;
  j["node_no"] = NodeNo;
  j["owner"] = Owner;
  j["owner_login"] = who.login;
  j["owner_name"] = who.name;
  j["parent"] = Parent;
  j["props"] = Props.JsonValue();
  j["rev"] = Rev;
  j["root"] = Root;
  j["serial"] = Serial;
  j["updated"] = Updated;
  return j;
}

std::string Node::MarshalJSON(const UserInfoLookup& users) const {
  return platform::WriteJson(ToJson(users));
}

gavel::Error Node::UnmarshalJSON(std::string_view bytes) {
  Json doc;
  try {
    doc = platform::ParseJson(bytes);
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  return FromJson(doc);
}

// Everything is read into a fresh node that replaces this one only at the end, so an error on the
// way changes nothing. A text or number that is absent or null ends at its default, not at its
// earlier value: a record with Rev 7 has Rev 0 after reading a document without "rev".
gavel::Error Node::FromJson(const Json& doc, platform::JsonOrigin from) {
  Node n;
  try {
    if (!doc.is_object())
      return gavel::Error("cannot read JSON " + std::string(doc.type_name()) + " into Node");
    const auto text = [&](const char* key, std::string& dest) {
      if (const auto it = doc.find(key); it != doc.end() && !it->is_null())
        dest = it->get<std::string>();
    };
    const auto number = [&](const char* key, std::int64_t& dest) {
      if (const auto it = doc.find(key); it != doc.end() && !it->is_null()) {
        // A fraction such as 1.5 is refused here; get alone would cut it to 1 silently.
        if (!it->is_number_integer())
          throw std::invalid_argument(std::string("cannot read JSON ") + it->type_name() +
                                      " into Node." + key);
        dest = it->get<std::int64_t>();
      }
    };
    if (const auto it = doc.find("props"); it != doc.end()) {
      if (gavel::Error err = n.Props.ReadFrom(it->dump(), from)) return err;
    }
    text("network", n.Network);
    text("serial", n.Serial);
    number("id", n.ID);
    number("device_count", n.Devices);
    number("owner", n.Owner);
    number("node_no", n.NodeNo);
    number("parent", n.Parent);
    number("root", n.Root);
    number("rev", n.Rev);
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  // The times held are carried over, because the move below would otherwise reset them to 0.
  n.Created = Created;
  n.Updated = Updated;
  *this = std::move(n);
  return {};
}

std::string FwVerKey(const nimbus::NetbNodeTrait& props) {
  const nimbus::Version app = nimbus::ParseVersion(props.AppVer());
  const nimbus::Version mcu = nimbus::ParseVersion(props.McuVer());
  return app.String() + "\n" + mcu.String();
}

void setMasterVer(nimbus::NetbNodeTrait& props, const FwVerLookup& fwVer) {
  std::optional<std::string> ver;
  if (fwVer) ver = fwVer(FwVerKey(props));
  props.SetSysVer(ver ? std::move(*ver) : std::string("-"));
}

void FwVerAnswers::Ask(const nimbus::NetbNodeTrait& props) {
  const std::string key = FwVerKey(props);
  // A stored nullopt counts as answered too, so an unknown version is asked for once. A lookup
  // that raises stores nothing, and the key can be asked again.
  if (answers_.contains(key)) return;
  answers_[key] = ask_ ? ask_(key) : std::nullopt;
}

FwVerLookup FwVerAnswers::Known() const {
  // The map is copied into the closure, so the lookup may outlive this object and does not see a
  // later Ask.
  return [answers = answers_](const std::string& key) -> std::optional<std::string> {
    const auto found = answers.find(key);
    return found == answers.end() ? std::nullopt : found->second;
  };
}

Node rec2Node(const tabula::Record& row, const FwVerLookup& fwVer) {
  Node n;
  n.ID = row.Int("id");
  n.Owner = row.Int("owner");
  n.NodeNo = row.Int("node_no");
  n.Parent = row.Int("parent");
  n.Root = row.Int("root");
  n.Rev = row.Int("rev");
  n.Network = row.Str("network");
  n.Serial = row.Str("serial");
  n.Devices = row.Int("device_count");
  n.Created = row.Int("created");
  n.Updated = row.Int("updated");
  if (auto [props, present] = row.NStr("props"); present) {
    // An unreadable column leaves the set empty: the reader is all-or-nothing.
    (void)n.Props.Decode(props);
  }
  if (n.Parent < 0) n.Props.SetOnline(false);
  // Must follow the decoding of the properties, because the key is made from their versions.
  setMasterVer(n.Props, fwVer);
  return n;
}

Json Topo::ToJson() const {
  Json j = Json::object();
  j["props"] = Props.JsonValue();
  j["serial"] = Serial;
  if (!Children.empty()) {
    Json kids = Json::array();
    for (const Topo& c : Children) kids.push_back(c.ToJson());
    j["children"] = std::move(kids);
  }
  j["level"] = Level;
  j["parent"] = Parent;
  j["devices"] = Devices;
  j["created"] = Created;
  j["updated"] = Updated;
  j["node_no"] = NodeNo;
  return j;
}

Json nodeList::ToJson(const UserInfoLookup& users) const {
  Json list = Json::array();
  // The lookup runs once for each node, even when several nodes share an owner.
  for (const Node& n : List) list.push_back(n.ToJson(users));
  Json j = Json::object();
  j["list"] = std::move(list);
  j["total"] = Total;
  return j;
}

Json nodeCount::ToJson() const {
  Json j = Json::object();
  j["network"] = Network;
  j["total"] = Total;
  j["online"] = Online;
  j["offline"] = Offline;
  j["unused"] = Unused;
  return j;
}

}  // namespace shared
