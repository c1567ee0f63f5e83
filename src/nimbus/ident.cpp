/*
 * Derives a 1024-byte key from an identifier given as hexadecimal text. Load decodes the text and
 * hands the bytes to initalize, which asks fingerPrint for the key and packs it with the
 * properties and the identifier. fingerPrint picks the master key by the identifier's first byte,
 * the same byte NetworkUUID overwrites with the slot, so the two must agree on its place. Failures
 * travel back in the second half of each pair.
 */
#include "nimbus/ident.h"

#include <boost/crc.hpp>
#include <memory>

#include "base/printf/printf.h"
#include "nimbus/md5.h"

namespace nimbus {
namespace {

gavel::Error LengthError(std::size_t n) {
  return gavel::Error(
      platform::Sprintf("IDManager.Load: length of ID must be 16 (got %d bytes)", n));
}

}  // namespace

std::size_t prng::Read(std::span<std::uint8_t> buf) {
  for (std::uint8_t& b : buf) {
    // Steps the state before taking a byte: from state 0 the first two bytes are 0x00 and 0xA7.
    x_ = x_ * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x_ >> 23);
  }
  return buf.size();
}

std::pair<Ident, gavel::Error> IDManager::Load(std::string_view hex, Values prop) const {
  std::vector<std::uint8_t> id;
  if (!HexDecode(hex, id))
    return {Ident{},
            gavel::Error(platform::Sprintf("IDManager.Load: '%s' is not a valid hex string", hex))};
  if (id.size() != kIDSize) return {Ident{}, LengthError(id.size())};
  return initalize(id, std::move(prop));
}

std::pair<Ident, gavel::Error> IDManager::initalize(std::span<const std::uint8_t> id,
                                                    Values prop) const {
  auto [key, err] = fingerPrint(id);
  if (err) return {Ident{}, err};
  return {Ident{std::move(prop), std::move(key), {id.begin(), id.end()}}, gavel::Error()};
}

std::pair<std::vector<std::uint8_t>, gavel::Error> IDManager::fingerPrint(
    std::span<const std::uint8_t> id) const {
  // Checked here too because initalize can be called without Load, and id[0] below needs a byte to
  // read.
  if (id.size() != kIDSize) return {{}, LengthError(id.size())};
  const unsigned slot = id[0];
  const auto it = keys_.find(id[0]);
  if (it == keys_.end() || it->second.empty())
    return {{}, gavel::Error(platform::Sprintf("unknown UUID slot %d", slot))};

  std::vector<std::uint8_t> master;
  const std::string_view text = it->second;
  // The prefix changes the spelling, not the key: "0x4142" and "AB" give the same master bytes and
  // so the same derived keys.
  if (text.starts_with("0x")) {
    if (!HexDecode(text.substr(2), master))
      return {{}, gavel::Error(platform::Sprintf("invalid key for slot %d", slot))};
  } else {
    master.assign(text.begin(), text.end());
  }

  boost::crc_optimal<64, 0x1B, ~0ULL, ~0ULL, true, true> crc;
  crc.process_bytes(master.data(), master.size());
  prng gen(crc.checksum());

  HmacMd5 mac(master);
  std::vector<std::uint8_t> out;
  out.reserve(kKeySize);
  if (!mac.ok() || !mac.Write(id) || !mac.AppendSum(out))
    return {{}, gavel::Error("IDManager: HMAC-MD5 is not available")};
  std::array<std::uint8_t, 16> block;
  // The sum over the identifier gave the first 16 bytes; 63 more rounds of 16 reach 1024 exactly.
  while (out.size() < kKeySize) {
    gen.Read(block);
    if (!mac.Write(block) || !mac.AppendSum(out))
      return {{}, gavel::Error("IDManager: HMAC-MD5 is not available")};
  }
  return {std::move(out), gavel::Error()};
}

std::array<std::uint8_t, 16> NetworkUUID(std::string_view name, std::uint8_t slot) {
  std::array<std::uint8_t, 16> id =
      Md5({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  id[0] = slot;
  return id;
}

}  // namespace nimbus
