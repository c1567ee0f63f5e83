/*
 * Builds the byte strings that devices fetch about a network, and reads the database rows they are
 * made from. For the configuration, encNetCfg loads the node rows, lays them out behind a fixed
 * head and hands the blob and the raw key to EncryptNetCfg. Certificates take a shorter path:
 * CertList asks its callback for each row's key and genCert signs and encrypts under the first 16
 * bytes. No state is kept between calls, and failed checks raise, so a caller gets either a
 * complete text or none.
 */
#include "vantor/netcfg.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "base/text/base64.h"
#include "gavel/gavel.h"
#include "nimbus/md5.h"

namespace vantor {
namespace {

// Shifting the value instead of copying its memory keeps the output the same on hosts of either
// byte order: 2 becomes 02 00.
void PutLE16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void PutLE32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Only the certificate uses this order; the blob's integers go through the LE writers.
void PutBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The text's bytes cut at size (a byte count: a multi-byte character may be split, as the
// devices read bytes), then zero bytes up to size.
void PutText(std::string& out, std::string_view text, std::size_t size) {
  // substr clamps the cut to the text's length, so the padding count below cannot wrap: 5 bytes in
  // a field of 32 get 27 zeros, 40 bytes get none.
  const std::string_view cut = text.substr(0, size);
  out.append(cut);
  out.append(size - cut.size(), '\0');
}

// Borrows the bytes without copying, so they must outlive the view.
std::string_view Chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Names per query of NetOwnersNamed, well below the 65,535 placeholders of one statement.
constexpr std::size_t kNamesPerQuery = 1000;

// Appends to out without clearing it, which lets NetOwnersNamed gather several queries in one
// list.
std::vector<NetOwner>& ReadOwners(tabula::Rows rows, std::vector<NetOwner>& out) {
  tabula::FetchRow(rows, [&](const tabula::Record& r) {
    out.push_back({r.Str("name"), r.Str("owner")});
    return true;
  });
  return out;
}

}  // namespace

std::uint32_t NetNumber(std::string_view network) {
  if (!network.starts_with("B:")) return 0;
  const std::string_view digits = network.substr(2);
  if (digits.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    // v is at most 32 bits wide before this step, so the 64-bit product cannot overflow; checking
    // after each digit stops long inputs early. "B:4294967295" is accepted, "B:4294967296" gives
    // 0, and leading zeros are harmless: "B:007" gives 7.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gavel::Assert(localtime_r(&secs, &tm) != nullptr, "localtime: cannot convert %d", secs);
  // tm counts years from 1900 and months from 0: 5 March 2024 is 124, 2, 5 and gives 20240305.
  return static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                    tm.tm_mday);
}

std::string NetCfgBlob(const NetCfgHead& head, std::span<const NetNode> nodes) {
  // The key is appended below without padding or cutting, so another length would shift every
  // field after it.
  gavel::Assert(head.key.size() == kNetKeySize, "network key of %d bytes", head.key.size());
  std::string out;
  out.reserve(kNetCfgFixedSize + kNetCfgNodeSize * nodes.size());
  out += "MB";
  PutLE16(out, kNetCfgVersion);
  PutLE32(out, head.date);
  PutText(out, head.base, 128);
  PutLE32(out, NetNumber(head.network));
  PutText(out, head.title, 128);
  out.append(Chars(head.key));
  PutLE32(out, static_cast<std::uint32_t>(nodes.size()));
  for (const NetNode& n : nodes) {
    // Going through unsigned 64 bits makes the cut plain modulo 2^32: -1 is written as FF FF FF
    // FF.
    PutLE32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(n.node_no)));
    PutText(out, n.serial, 32);
  }
  return out;
}

std::vector<NetNode> LoadNetNodes(tabula::Operator& db, std::string_view network) {
  std::vector<NetNode> nodes;
  tabula::FetchRow(tabula::Query(db, "SELECT node_no,serial FROM node WHERE network=?", network),
                   [&](const tabula::Record& r) {
                     nodes.push_back({r.Int("node_no"), r.Str("serial")});
                     return true;
                   });
  return nodes;
}

std::string CfgSignature(std::int64_t version) {
  if (version < 0) return "";
  // Two digits are a minimum, not a limit: 10 gives "SO0A", 256 gives "SO100".
  return platform::Sprintf("SO%02X", version);
}

NetCfgTexts EncryptNetCfg(const nimbus::KeyTable& table, std::string_view signature,
                          std::span<const std::uint8_t> netKey, std::string_view blob) {
  auto [key, kerr] = nimbus::S3EncryptBytes(table, Chars(netKey), signature);
  gavel::Assert(kerr);
  auto [cfg, cerr] = nimbus::S3EncryptBytes(table, blob, signature);
  gavel::Assert(cerr);
  return {platform::text::EncodeBase64Std(key), platform::text::EncodeBase64Std(cfg)};
}

NetCfgTexts encNetCfg(tabula::Operator& db, const nimbus::KeyTable& table,
                      std::string_view signature, std::string_view base, std::string_view network,
                      std::string_view title, std::span<const std::uint8_t> netKey,
                      std::chrono::system_clock::time_point now) {
  // A network without node rows is no error here: the blob then has N = 0 and ends after its 528
  // fixed bytes.
  const std::vector<NetNode> nodes = LoadNetNodes(db, network);
  const NetCfgHead head{LocalDate(now), std::string(base), std::string(network), std::string(title),
                        netKey};
  return EncryptNetCfg(table, signature, netKey, NetCfgBlob(head, nodes));
}

std::string genCert(std::string_view owner, std::string_view network,
                    std::span<const std::uint8_t> netKey) {
  // Must precede first(16), which is undefined on a shorter span.
  gavel::Assert(netKey.size() >= 16, "network key of %d bytes", netKey.size());
  const std::span<const std::uint8_t> key = netKey.first(16);
  nimbus::HmacMd5 mac(key);
  std::array<std::uint8_t, 16> sum;
  gavel::Assert(mac.Write({reinterpret_cast<const std::uint8_t*>(owner.data()), owner.size()}) &&
                    mac.Sum(sum),
                "genCert: HMAC-MD5 failed");
  std::string plain;
  // A name that NetNumber rejects is not refused here; its certificate carries number 0. With the
  // 16-byte MAC the plaintext is 20 bytes.
  PutBE32(plain, NetNumber(network));
  plain.append(Chars(sum));
  auto [stream, err] = nimbus::SOEncryptBytes(plain, key);
  gavel::Assert(err);
  return platform::text::EncodeBase64Std(stream);
}

std::optional<std::string> OwnedNetTitle(tabula::Operator& db, std::string_view network,
                                         std::uint64_t owner) {
  const tabula::Records rows = tabula::FetchRows(
      tabula::Query(db, "SELECT title FROM network WHERE name=? AND owner=?", network, owner));
  // An unknown network and one with another owner look the same to the caller. An empty title
  // still counts as owned, so test the optional, not the text.
  if (rows.empty()) return std::nullopt;
  return rows.front().Str("title");
}

std::vector<NetOwner> NetOwnersOf(tabula::Operator& db, std::uint64_t owner) {
  std::vector<NetOwner> out;
  ReadOwners(tabula::Query(db, "SELECT name,owner FROM network WHERE owner=?", owner), out);
  return out;
}

std::vector<NetOwner> NetOwnersNamed(tabula::Operator& db, std::span<const std::string> names) {
  std::vector<NetOwner> out;
  // 2,500 names make queries of 1000, 1000 and 500. An empty list runs none, so the statement has
  // at least one placeholder. Rows come grouped by part, and a name repeated in two parts yields
  // its row twice.
  for (std::size_t i = 0; i < names.size(); i += kNamesPerQuery) {
    const std::span<const std::string> part =
        names.subspan(i, std::min(kNamesPerQuery, names.size() - i));
    std::string sql = "SELECT name,owner FROM network WHERE name IN (?";
    for (std::size_t k = 1; k < part.size(); ++k) sql += ",?";
    sql += ")";
    const std::vector<tabula::Value> args(part.begin(), part.end());
    ReadOwners(tabula::QueryValues(db, sql, args), out);
  }
  return out;
}

platform::Json CertList(
    std::span<const NetOwner> rows,
    const std::function<std::vector<std::uint8_t>(std::string_view net)>& keyOf) {
  if (rows.empty()) return nullptr;
  platform::Json list = platform::Json::array();
  for (const NetOwner& r : rows) {
    // The key vector is a temporary that lives until this statement ends, long enough for the span
    // genCert takes. If either call raises, the whole list is dropped.
    list.push_back({{"net", r.net}, {"crt", genCert(r.owner, r.net, keyOf(r.net))}});
  }
  return list;
}

std::vector<std::string> CertNets(std::string_view nets) {
  std::vector<std::string> names;
  std::size_t i = 0;
  for (;;) {
    const std::size_t comma = nets.find(',', i);
    // After a trailing comma i equals the length, where substr is still valid and gives an empty
    // item. " a, b,,c," yields a, b and c.
    std::string_view item = nets.substr(i, comma == std::string_view::npos ? nets.npos : comma - i);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    if (!item.empty()) names.emplace_back(item);
    if (comma == std::string_view::npos) return names;
    i = comma + 1;
  }
}

}  // namespace vantor
