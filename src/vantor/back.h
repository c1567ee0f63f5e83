// Network packages: one owner's networks with their nodes and devices in a portable form,
// collected from the database (`GetBackData`) and stored for a new owner in one transaction
// (`DataImport`). The console export and import, the push files of a transfer to another
// server and "/api/net/restore" all carry this one form.
//
// Imported networks get new identifiers from this server's ranges, and the package's nodes
// and devices follow their network to its new identifier. A node or device whose network is
// not in the package is refused: it would otherwise land in whatever network bears that
// identifier here.
//
// The functions are safe for concurrent use; a backPackage belongs to one task at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "network/network.h"
#include "nimbus/l10n.h"
#include "shared/node.h"
#include "tabula/tabula.h"
#include "vantor/device.h"
#include "vantor/node.h"

namespace vantor {

// The records (networks, nodes and devices) of one package read from outside text. A record
// costs its size (up to 272 bytes) for as little as one value of text ("{}"); the writers write
// every record with at least eight members (17 values), so no package they wrote within
// kJsonMaxValues holds this many. The service's own files are read whole.
inline constexpr std::size_t kPackageMaxRecords = platform::kJsonMaxValues / 16;

struct backPackage {
  std::vector<network::network> Networks;  // newest creation first
  std::vector<shared::Node> Nodes;
  std::vector<device> Devices;

  // {"networks", "nodes", "devices"}, each left out when empty; nodes in their own JSON
  // form with the owner's names from users (looked up once per owner).
  platform::Json ToJson(const shared::UserInfoLookup& users = {}) const;
  // Reads the three lists from doc and, inside each member, only the keys the package
  // carries; other keys are ignored and a missing key leaves the zero value. A text or
  // number that would not fit its column (a serial of more than 64 characters, say) is
  // refused. Returns the decoder's error text with the package unchanged. Outside text is
  // held to kPackageMaxRecords records and to the bounds of property sets; the service's own
  // files are read whole.
  gavel::Error FromJson(const platform::Json& doc,
                        platform::JsonOrigin from = platform::JsonOrigin::kOutside);
};

// Parses text and reads the package from it; the error is the parser's or the decoder's.
// Outside input ("/api/net/restore") goes through the bounds of platform::ParseJson and
// FromJson; a file the service wrote (a console export) is read whole, nesting depth bounded.
std::pair<backPackage, gavel::Error> DecodePackage(
    std::string_view text, platform::JsonOrigin from = platform::JsonOrigin::kOutside);

// Raises the reply 400 when the import on another server ("/api/net/restore"), which reads a
// package as outside input, would refuse pkg, whose JSON is text: a property set past its
// bounds (the text names the network, the node and the key), or whatever else that import's
// decoder refuses in text. A transfer calls it before its push file is written or anything is
// deleted: a set stored past the bounds is read here whole, and would be lost on the way.
void CheckImportable(const backPackage& pkg, std::string_view text);

// The whole text of a package or push file. Raises when it cannot be opened or read.
std::string ReadFileText(const std::filesystem::path& path);

// What the package functions work on: the database (also the node store's main pool), the
// network store that allocates identifiers, and the node store's surroundings.
struct PackageEnv {
  tabula::DB* db = nullptr;
  network::Store* networks = nullptr;
  NodeEnv nodes;
};
// The running service's: the main pool, shared::Networks() and the shared caches.
PackageEnv SharedPackageEnv();

// The owner's network named network (all of the owner's networks when it is empty), with
// exactly their nodes and devices. Three separate reads, no transaction. Raises the reply
// 404 "invalid_net" with network when nothing matches, and database failures.
backPackage GetBackData(const std::string& network, std::uint64_t owner,
                        const nimbus::Localizer& loc, const PackageEnv& env);

// Stores pkg for owner in one transaction: every network anew, then every node (Save with
// no property lock), then every device, in package order. Creation events go out once the
// transaction has committed. Returns null when all was stored, else the failure as raised
// (a tiller::Reply keeps its code and message), after it was logged with its call stack;
// nothing of the package stays then, except the system-log entries already written.
std::exception_ptr DataImport(const backPackage& pkg, std::uint64_t owner,
                              const nimbus::Localizer& loc, const PackageEnv& env);

}  // namespace vantor
