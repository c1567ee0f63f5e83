// What devices fetch about their network: the configuration blob (format version 2) with the
// network's key, and the device communication certificates. Both leave the service in the
// encrypted stream of nimbus/crypt.h, base64-encoded; the devices' firmware reads every byte
// of the layouts, so they are fixed.
//
// Blob, integers little-endian; text fields zero-padded to their size and cut at it (also
// inside a multi-byte character):
//   "MB" | version 2 (u16) | local date yyyymmdd (u32) | base address (128) |
//   network number (u32) | title (128) | network key (256) | N (u32) | N x node record
// Node record: node number (u32, the low 32 bits) | serial (32). 528 + 36 N bytes.
//
// Certificate plaintext: network number (u32, big-endian) | HMAC-MD5 keyed with the first 16
// bytes of the network key over the owner's account number as decimal text; encrypted with
// SOEncrypt under the same 16 bytes: 56 bytes, 76 base64 characters.
//
// Pure functions are safe for concurrent use; the database functions run on the given
// operator and raise as tabula does. Functions that encrypt raise a gavel::Failure on
// failure (the encryption error, already logged); nothing is handed out half made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbus/crypt.h"
#include "base/json/json.h"
#include "tabula/tabula.h"

namespace vantor {

inline constexpr std::uint16_t kNetCfgVersion = 2;
inline constexpr std::size_t kNetCfgFixedSize = 528;
inline constexpr std::size_t kNetCfgNodeSize = 36;
inline constexpr std::size_t kNetKeySize = 256;

// One node row of a network, as the blob lists it.
struct NetNode {
  std::int64_t node_no = 0;
  std::string serial;
};

// The fixed fields of a blob.
struct NetCfgHead {
  std::uint32_t date = 0;             // yyyymmdd, LocalDate
  std::string base;                   // the central service's base address, "%s://%s:%d"
  std::string network;                // "B:<number>"
  std::string title;                  // the network's title
  std::span<const std::uint8_t> key;  // the network's key: 256 bytes
};

// The number of a network identifier: the decimal digits after "B:" as an unsigned 32-bit
// number; 0 when there is no "B:", no digit, anything else, or a value beyond 32 bits.
std::uint32_t NetNumber(std::string_view network);

// The local calendar date of t as year * 10000 + month * 100 + day.
std::uint32_t LocalDate(std::chrono::system_clock::time_point t);

// The blob of head and nodes. Raises when head.key is not 256 bytes.
std::string NetCfgBlob(const NetCfgHead& head, std::span<const NetNode> nodes);

// The node rows of network, in the order the database returns them.
std::vector<NetNode> LoadNetNodes(tabula::Operator& db, std::string_view network);

// The signature that a requested key version names: "" (the default version) below 0,
// otherwise "SO%02X" of it (256 and above give more digits, which the stream refuses).
std::string CfgSignature(std::int64_t version);

// The network key and a blob, each encrypted on its own with S3Encrypt (own IV) under the
// key that signature names in table, as standard base64.
struct NetCfgTexts {
  std::string key;
  std::string cfg;
};
NetCfgTexts EncryptNetCfg(const nimbus::KeyTable& table, std::string_view signature,
                          std::span<const std::uint8_t> netKey, std::string_view blob);

// All of the above for one network at time now: reads its nodes from db, builds the blob
// with the base address base and encrypts. netKey is the network's 256-byte key.
NetCfgTexts encNetCfg(tabula::Operator& db, const nimbus::KeyTable& table,
                      std::string_view signature, std::string_view base, std::string_view network,
                      std::string_view title, std::span<const std::uint8_t> netKey,
                      std::chrono::system_clock::time_point now);

// The device certificate of network for owner (decimal account number as stored), as
// standard base64. Raises when netKey is shorter than 16 bytes or the encryption fails.
std::string genCert(std::string_view owner, std::string_view network,
                    std::span<const std::uint8_t> netKey);

// The title of network when owner (the caller's account number) owns it; nullopt otherwise.
std::optional<std::string> OwnedNetTitle(tabula::Operator& db, std::string_view network,
                                         std::uint64_t owner);

// A network and its owner's account number as the table holds it (decimal text).
struct NetOwner {
  std::string net;
  std::string owner;
};
// The networks of owner, in the order the database returns them.
std::vector<NetOwner> NetOwnersOf(tabula::Operator& db, std::uint64_t owner);
// The networks among names that exist (others are left out), in the order the database
// returns them; long lists are asked for in parts.
std::vector<NetOwner> NetOwnersNamed(tabula::Operator& db, std::span<const std::string> names);

// The certificates of rows, in their order: [{"net": name, "crt": genCert of its owner}];
// null when there are no rows. keyOf gives a network's key (raising on failure).
platform::Json CertList(
    std::span<const NetOwner> rows,
    const std::function<std::vector<std::uint8_t>(std::string_view net)>& keyOf);

// The network names of a "nets" argument: split at ",", each trimmed of surrounding white
// space, empty ones dropped.
std::vector<std::string> CertNets(std::string_view nets);

}  // namespace vantor
