#include "vantor/back.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/printf/printf.h"
#include "base/text/utf8.h"
#include "database/database.h"
#include "nimbus/sn.h"
#include "platform/clock/clock.h"
#include "shared/networks.h"
#include "tiller/reply.h"
#include "vantor/node_env.h"

namespace vantor {
namespace {

using platform::Json;

[[noreturn]] void Mismatch(const Json& value, std::string_view field, std::string_view type) {
  throw std::invalid_argument(platform::Sprintf(
      "json: cannot unmarshal %s into field %s of type %s", value.type_name(), field, type));
}

// The member key of obj, or null when it is absent or null (which leaves the zero value).
const Json* Member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void ReadText(const Json& obj, const char* key, std::string& out, std::string_view record) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) Mismatch(*v, platform::Sprintf("%s.%s", record, key), "string");
  out = v->get<std::string>();
}

// Integers only, in the field's range.
void ReadInt(const Json& obj, const char* key, std::int64_t& out, std::string_view record) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() &&
       v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    Mismatch(*v, platform::Sprintf("%s.%s", record, key), "int64");
  }
  out = v->get<std::int64_t>();
}

void ReadInt(const Json& obj, const char* key, std::uint64_t& out, std::string_view record) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    Mismatch(*v, platform::Sprintf("%s.%s", record, key), "uint64");
  out = v->get<std::uint64_t>();
}

void RequireObject(const Json& v, std::string_view record) {
  if (!v.is_object()) Mismatch(v, record, "object");
}

network::network NetworkFrom(const Json& doc, platform::JsonOrigin from) {
  RequireObject(doc, "network");
  network::network n;
  if (const Json* props = Member(doc, "props")) {
    if (const gavel::Error err = n.Props.ReadFrom(props->dump(), from)) gavel::Raise(err);
  }
  ReadText(doc, "name", n.Name, "network");
  ReadText(doc, "title", n.Title, "network");
  ReadText(doc, "country", n.Country, "network");
  ReadText(doc, "province", n.Province, "network");
  ReadText(doc, "city", n.City, "network");
  ReadText(doc, "district", n.District, "network");
  ReadInt(doc, "owner", n.Owner, "network");
  ReadInt(doc, "created", n.Created, "network");
  ReadInt(doc, "updated", n.Updated, "network");
  return n;
}

device DeviceFrom(const Json& doc) {
  RequireObject(doc, "device");
  device d;
  ReadText(doc, "type", d.Type, "device");
  ReadText(doc, "macaddr", d.Macaddr, "device");
  ReadText(doc, "ipaddr", d.IpAddr, "device");
  ReadText(doc, "network", d.Network, "device");
  ReadInt(doc, "node_no", d.NodeNo, "device");
  ReadInt(doc, "extern", d.Extern, "device");
  ReadInt(doc, "created", d.Created, "device");
  ReadInt(doc, "updated", d.Updated, "device");
  return d;
}

// Reads the list under key of doc (absent or null: none) element by element.
template <typename T, typename Read>
void ReadList(const Json& doc, const char* key, std::vector<T>& out, Read read) {
  const Json* list = Member(doc, key);
  if (list == nullptr) return;
  if (!list->is_array()) Mismatch(*list, platform::Sprintf("backPackage.%s", key), "array");
  out.reserve(list->size());
  for (const Json& item : *list) out.push_back(read(item));
}

// The length of the list under key of doc, 0 when it is not a list.
std::size_t ListSize(const Json& doc, const char* key) {
  const Json* list = Member(doc, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

void CheckText(const std::string& value, std::size_t most, std::string_view field) {
  if (platform::text::FitLength(value, most) < value.size()) {
    throw std::invalid_argument(
        platform::Sprintf("value of field %s is longer than %d characters", field, most));
  }
}

void CheckRange(std::int64_t value, std::int64_t low, std::int64_t high, std::string_view field) {
  if (value < low || value > high)
    throw std::invalid_argument(platform::Sprintf("value of field %s is out of range", field));
}

// What the import stores must fit its column: a package that does not is refused as one that
// does not decode, rather than failing halfway through the import.
void CheckFits(const backPackage& pkg) {
  for (const network::network& n : pkg.Networks)
    CheckText(n.Title, network::kTitleChars, "network.title");
  for (const shared::Node& n : pkg.Nodes) {
    CheckText(n.Serial, nimbus::kMaxSerialLength, "node.serial");
    CheckRange(n.NodeNo, INT32_MIN, INT32_MAX, "node.node_no");
  }
  for (const device& d : pkg.Devices) {
    CheckText(d.Type, 16, "device.type");
    CheckText(d.Macaddr, 64, "device.macaddr");
    CheckText(d.IpAddr, 64, "device.ipaddr");
    CheckRange(d.NodeNo, INT32_MIN, INT32_MAX, "device.node_no");
    CheckRange(d.Extern, INT8_MIN, INT8_MAX, "device.extern");
  }
}

// The identifier that the network a package member names got here; a member of a network
// outside the package is refused.
const std::string& Renamed(const std::map<std::string, std::string>& renamed,
                           const std::string& network, std::string_view what,
                           std::string_view member) {
  const auto it = renamed.find(network);
  if (it == renamed.end()) {
    throw tiller::TextReply(
        400, platform::Sprintf("%s'%s'所属的网络'%s'不在导入数据中", what, member, network));
  }
  return it->second;
}

}  // namespace

Json backPackage::ToJson(const shared::UserInfoLookup& users) const {
  Json out = Json::object();
  if (!Networks.empty()) {
    Json list = Json::array();
    for (const network::network& n : Networks) list.push_back(network::ToJson(n));
    out["networks"] = std::move(list);
  }
  if (!Nodes.empty()) {
    // A package is one owner's, so its nodes ask the lookup once, a miss included.
    std::map<std::int64_t, std::optional<shared::UserInfo>> seen;
    shared::UserInfoLookup once;
    if (users) {
      once = [&](std::int64_t uid) {
        auto it = seen.find(uid);
        if (it == seen.end()) it = seen.emplace(uid, users(uid)).first;
        return it->second;
      };
    }
    Json list = Json::array();
    for (const shared::Node& n : Nodes) list.push_back(n.ToJson(once));
    out["nodes"] = std::move(list);
  }
  if (!Devices.empty()) out["devices"] = DevicesJson(Devices);
  return out;
}

gavel::Error backPackage::FromJson(const Json& doc, platform::JsonOrigin from) {
  backPackage pkg;
  try {
    if (!doc.is_null()) {
      RequireObject(doc, "backPackage");
      if (from == platform::JsonOrigin::kOutside &&
          ListSize(doc, "networks") + ListSize(doc, "nodes") + ListSize(doc, "devices") >
              kPackageMaxRecords) {
        throw std::invalid_argument(
            platform::Sprintf("package of more than %d records", kPackageMaxRecords));
      }
      ReadList(doc, "networks", pkg.Networks,
               [from](const Json& item) { return NetworkFrom(item, from); });
      ReadList(doc, "nodes", pkg.Nodes, [from](const Json& item) {
        shared::Node n;
        if (const gavel::Error err = n.FromJson(item, from)) gavel::Raise(err);
        return n;
      });
      ReadList(doc, "devices", pkg.Devices, DeviceFrom);
      CheckFits(pkg);
    }
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  *this = std::move(pkg);
  return {};
}

std::pair<backPackage, gavel::Error> DecodePackage(std::string_view text,
                                                   platform::JsonOrigin from) {
  backPackage pkg;
  Json doc;
  try {
    doc = from == platform::JsonOrigin::kOutside ? platform::ParseJson(text)
                                                 : platform::ParseOwnJson(text);
  } catch (const std::exception& e) {
    return {std::move(pkg), gavel::Error(e.what())};
  }
  gavel::Error err = pkg.FromJson(doc, from);
  return {std::move(pkg), std::move(err)};
}

void CheckImportable(const backPackage& pkg, std::string_view text) {
  const auto check = [](const Json& form, const std::string& where) {
    const auto [key, err] = nimbus::FirstRefused(form);
    if (err)
      throw tiller::TextReply(400, platform::Sprintf("%s key '%s': %s", where, key, err.Text()));
  };
  for (const network::network& n : pkg.Networks) {
    auto [form, err] = n.Props.JsonValue();
    gavel::Assert(err);
    check(form, platform::Sprintf("network '%s'", n.Name));
  }
  for (const shared::Node& n : pkg.Nodes)
    check(n.Props.JsonValue(), platform::Sprintf("network '%s' node '%s'", n.Network, n.Serial));
  if (const gavel::Error err = DecodePackage(text).second)
    throw tiller::TextReply(400, "package: " + err.Text());
}

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) gavel::Raise(platform::Sprintf("open %s: %s", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) gavel::Raise(platform::Sprintf("read %s: %s", path.string(), std::strerror(errno)));
  return text.str();
}

PackageEnv SharedPackageEnv() {
  tabula::DB& db = database::MainDb();
  return PackageEnv{&db, &shared::Networks(), SharedNodeEnv()};
}

backPackage GetBackData(const std::string& network, std::uint64_t owner,
                        const nimbus::Localizer& loc, const PackageEnv& env) {
  tabula::DB& db = *env.db;
  // The identifier is compared whole: B:1 must not take B:10 along.
  std::string sql = "SELECT * FROM network WHERE owner=?";
  std::vector<tabula::Value> args{owner};
  if (!network.empty()) {
    sql += " AND name=?";
    args.emplace_back(network);
  }
  sql += " ORDER BY created DESC";
  backPackage pkg;
  for (const tabula::Record& r : tabula::FetchRows(tabula::QueryValues(db, sql, args)))
    pkg.Networks.push_back(network::rec2Network(r));
  if (pkg.Networks.empty()) throw tiller::TextReply(404, loc("invalid_net", network));

  // The reads are not one snapshot, and the owner 0 of the node query means every owner:
  // only the members of the networks read above go into the package.
  std::set<std::string, std::less<>> names;
  for (const network::network& n : pkg.Networks) names.insert(n.Name);
  shared::Node tmpl;
  if (network.empty()) {
    tmpl.Owner = static_cast<std::int64_t>(owner);
  } else {
    tmpl.Network = network;
  }
  auto [total, nodes] = LoadNodes(db, 0, 0, tmpl, env.nodes.fwVer);
  for (shared::Node& n : nodes) {
    if (names.contains(n.Network)) pkg.Nodes.push_back(std::move(n));
  }
  for (device& d : findDevices(db, 0, network, "")) {
    if (names.contains(d.Network)) pkg.Devices.push_back(std::move(d));
  }
  return pkg;
}

std::exception_ptr DataImport(const backPackage& pkg, std::uint64_t owner,
                              const nimbus::Localizer& loc, const PackageEnv& env) {
  std::exception_ptr failure;
  (void)gavel::Catch([&] {
    try {
      // Each network is a new one here and is located as one: the package's identifier may
      // name a network of this server (the exported one itself, imported where it came
      // from), whose stored position must not stand in for the copy's. The geocoder is asked
      // before the transaction, which holds the creation lock.
      std::vector<network::network> recs;
      std::vector<std::optional<network::Location>> where;
      recs.reserve(pkg.Networks.size());
      where.reserve(pkg.Networks.size());
      for (const network::network& n : pkg.Networks) {
        network::network& rec = recs.emplace_back(n);
        rec.Name = network::kNewName;
        rec.Owner = owner;
        where.push_back(env.networks->Locate(rec));
      }
      // So are the master versions that updated nodes are stamped with.
      const NodeEnv nodes = BeforeSave(env.nodes, *env.db, pkg.Nodes);
      env.networks->Transact([&](tabula::Tx& tx, network::TxWork& work) {
        std::map<std::string, std::string> renamed;
        for (std::size_t i = 0; i < pkg.Networks.size(); ++i) {
          const network::network& n = pkg.Networks[i];
          network::network rec = recs[i];
          env.networks->addNetwork(rec, tx, loc, work, where[i]);
          renamed[n.Name] = rec.Name;
          if (env.nodes.evictNetNodes) {
            work.After([evict = env.nodes.evictNetNodes, name = rec.Name] { evict(name); });
          }
        }
        for (const shared::Node& n : pkg.Nodes) {
          shared::Node node = n;
          node.Network = Renamed(renamed, n.Network, "节点", n.Serial);
          node.Owner = static_cast<std::int64_t>(owner);
          (void)Save(node, tx, 0, loc, nodes);  // locks nothing
        }
        // A large owner's devices go in a few statements, not one round trip each.
        std::vector<device> devices(pkg.Devices);
        for (device& d : devices) d.Network = Renamed(renamed, d.Network, "设备", d.Macaddr);
        saveDevices(tx, devices, platform::SystemClock().NowMs());
      });
    } catch (...) {
      failure = std::current_exception();
      throw;
    }
  });
  return failure;
}

}  // namespace vantor
