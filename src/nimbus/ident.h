// Per-network keys: a long key derived on demand from a 16-byte identifier and one of a small
// set of master keys, so that nothing of it needs to be stored.
//
// The derivation is an HMAC-MD5 chain keyed with the master key, fed with the identifier and
// then with blocks of a linear congruential byte generator seeded from the CRC-64 of the
// master key; the HMAC is never reset, so each 16-byte block of the key covers the
// identifier and every generator block drawn before it.
//
// IDManager is a value filled once (at start-up) and read concurrently afterwards; its
// methods are const and safe for concurrent use. Failures come back as error values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/hex.h"
#include "gavel/gavel.h"

namespace nimbus {

// Named lists of texts (form values, identity properties).
using Values = std::map<std::string, std::vector<std::string>>;

// The byte generator: x <- x * 1103515245 + 12345 (mod 2^64), each byte bits 23 to 30 of x.
// One generator per derivation; not shared.
class prng {
 public:
  explicit prng(std::uint64_t seed) : x_(seed) {}
  // Fills the whole buffer and advances the state; returns the number of bytes written.
  std::size_t Read(std::span<std::uint8_t> buf);

 private:
  std::uint64_t x_;
};

// A derived identity.
struct Ident {
  Values prop;                     // the properties passed to Load
  std::vector<std::uint8_t> key;   // 1024 bytes
  std::vector<std::uint8_t> uuid;  // the 16-byte identifier
};

class IDManager {
 public:
  static constexpr std::size_t kKeySize = 1024;
  static constexpr std::size_t kIDSize = 16;

  IDManager() = default;
  // keys: slot -> master key text; a text beginning "0x" holds the key in hexadecimal after
  // those two characters, any other text is the key's bytes.
  explicit IDManager(std::map<std::uint8_t, std::string> keys) : keys_(std::move(keys)) {}

  const std::map<std::uint8_t, std::string>& Keys() const { return keys_; }

  // Loads the identity of an identifier given as hexadecimal text. Errors: "IDManager.Load:
  // '<hex>' is not a valid hex string", "IDManager.Load: length of ID must be 16 (got N
  // bytes)", and those of fingerPrint.
  std::pair<Ident, gavel::Error> Load(std::string_view hex, Values prop = {}) const;
  // The identity of identifier bytes; a failed derivation makes no identity.
  std::pair<Ident, gavel::Error> initalize(std::span<const std::uint8_t> id, Values prop) const;
  // The 1024-byte key of an identifier, selected by its first byte. Errors: "unknown UUID slot
  // N" (no or an empty master key), "invalid key for slot N" (bad hexadecimal after "0x").
  std::pair<std::vector<std::uint8_t>, gavel::Error> fingerPrint(
      std::span<const std::uint8_t> id) const;

 private:
  std::map<std::uint8_t, std::string> keys_;
};

// A network's 16-byte identifier: the MD5 digest of its identifier text with the first byte
// replaced by the installation's slot byte. Raises only when MD5 is unavailable.
std::array<std::uint8_t, 16> NetworkUUID(std::string_view name, std::uint8_t slot);

using platform::text::HexDecode;
using platform::text::HexEncode;

}  // namespace nimbus
