/*
 * Checks the 1024-byte key that nimbus::IDManager derives from a 16-byte identifier against a
 * second computation built here from CRC-64, a congruential generator and HMAC-MD5. The
 * identifier's first byte picks the master key; the CRC of that key seeds the generator, whose
 * bytes lengthen the message that the HMAC, keyed with the same master, hashes block by block.
 * Further tests cover the error texts, the generator on its own and NetworkUUID.
 */
#include "nimbus/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent reading of the derivation: a bitwise CRC-64, the generator's byte taken
// through the fraction formula, and every sum as a one-shot HMAC over the whole message so
// far (which is what an HMAC that is never reset yields).
std::uint64_t RefCrc64(const Bytes& data) {
  // Starting at all ones and complementing at the end makes empty input give 0, the generator seed
  // for the empty master key of slot 3.
  std::uint64_t crc = ~0ULL;
  for (const std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xD800000000000000ULL : 0);
  }
  return ~crc;
}

// Advances the caller's state by one step per byte. Dividing by 2^31 and dropping the whole part
// leaves bits 23 to 30 of the new state: a state of 42 becomes 46347652635 and gives 149.
std::uint8_t RefByte(std::uint64_t& x) {
  x = x * 1103515245ULL + 12345ULL;
  const double q = static_cast<double>(static_cast<std::uint32_t>(x)) / 2147483648.0;
  return static_cast<std::uint8_t>(std::floor(256.0 * (q - std::floor(q))));
}

Bytes RefHmac(const Bytes& key, const Bytes& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  // The data pointer of an empty vector may be null, so an empty key is passed as a real address
  // with length 0.
  const unsigned char none = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.empty() ? &none : key.data(),
                      key.size(), msg.data(), msg.size(), out, sizeof out, &n),
            nullptr);
  return Bytes(out, out + n);
}

// Block k hashes the identifier plus 16k generator bytes, from 16 bytes for block 0 up to 1024 for
// block 63; 64 sums of 16 bytes make the key.
Bytes RefKey(const Bytes& master, const Bytes& id) {
  std::uint64_t x = RefCrc64(master);
  Bytes msg = id, key;
  for (int k = 0; k < 64; ++k) {
    if (k > 0)
      for (int i = 0; i < 16; ++i) msg.push_back(RefByte(x));
    const Bytes sum = RefHmac(master, msg);
    key.insert(key.end(), sum.begin(), sum.end());
  }
  return key;
}

Bytes Id(std::uint8_t slot, std::uint8_t fill = 0x33) {
  Bytes id(16, fill);
  id[0] = slot;
  // Distinct bytes let a swapped or skipped position show: with fill 0x33, id[1] is 0x3a and
  // id[15] is 0x9c.
  for (std::size_t i = 1; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(fill + i * 7);
  return id;
}

// Tests the reference itself, since the key comparisons rest on it.
TEST(Ident, ReferenceCrcCheckValue) {
  EXPECT_EQ(RefCrc64(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xB90956C775A41001ULL);
}

TEST(Ident, KeyMatchesReference) {
  const nimbus::IDManager ids(
      {{1, "correct horse battery"}, {2, "0x00ff10a5deadBEEF"}, {3, "0x"}, {4, "0xnot-hex"}});
  const struct {
    std::uint8_t slot;
    Bytes master;
  } cases[] = {
      {1, Bytes{'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r',
                's', 'e', ' ', 'b', 'a', 't', 't', 'e', 'r', 'y'}},
      {2, Bytes{0x00, 0xff, 0x10, 0xa5, 0xde, 0xad, 0xbe, 0xef}},
      {3, Bytes{}},  // "0x" alone is an empty key, not a failure
  };
  for (const auto& c : cases) {
    for (const std::uint8_t fill : {0x00, 0x5a}) {
      const Bytes id = Id(c.slot, fill);
      auto [key, err] = ids.fingerPrint(id);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(key.size(), 1024u);
      EXPECT_EQ(key, RefKey(c.master, id)) << "slot " << int(c.slot);

      auto [ident, lerr] = ids.Load(nimbus::HexEncode(id), {{"a", {"b"}}});
      ASSERT_FALSE(lerr) << lerr.Text();
      EXPECT_EQ(ident.key, key);
      EXPECT_EQ(ident.uuid, id);
      EXPECT_EQ(ident.prop, (nimbus::Values{{"a", {"b"}}}));
    }
  }
}

TEST(Ident, EveryBlockDependsOnTheIdentifier) {
  const nimbus::IDManager ids({{7, "k"}, {8, "k"}});
  const Bytes id = Id(7);
  auto [a, e1] = ids.fingerPrint(id);
  auto [again, e2] = ids.fingerPrint(id);
  EXPECT_EQ(a, again);

  Bytes flipped = id;
  flipped[15] ^= 0x01;
  auto [b, e3] = ids.fingerPrint(flipped);
  // Slots 7 and 8 hold the same master key; the slot byte still feeds the HMAC.
  Bytes other_slot = id;
  other_slot[0] = 8;
  auto [c, e4] = ids.fingerPrint(other_slot);
  // Must come before the slicing, which reads 1024 bytes of each key without a bounds check.
  ASSERT_FALSE(e1 || e2 || e3 || e4);
  for (std::size_t blk = 0; blk < 64; ++blk) {
    const auto at = [blk](const Bytes& k) {
      return Bytes(k.begin() + blk * 16, k.begin() + blk * 16 + 16);
    };
    EXPECT_NE(at(a), at(b)) << "block " << blk;
    EXPECT_NE(at(a), at(c)) << "block " << blk;
  }
}

// The checks run in order: hex digits, length, slot, then the slot's key. So "" is valid hex of 0
// bytes, and an empty master reads as an unknown slot while a bad hex master is an invalid key.
TEST(Ident, Errors) {
  const nimbus::IDManager ids({{1, "k"}, {2, ""}, {3, "0xzz"}, {4, "0x123"}});
  const std::string id1 = "01" + std::string(30, 'a');
  const struct {
    std::string hex;
    const char* error;
  } cases[] = {
      {"0g" + std::string(30, '0'),
       "IDManager.Load: '0g000000000000000000000000000000' is not a valid hex string"},
      {"012", "IDManager.Load: '012' is not a valid hex string"},
      {"01" + std::string(28, '0'), "IDManager.Load: length of ID must be 16 (got 15 bytes)"},
      {"01" + std::string(32, '0'), "IDManager.Load: length of ID must be 16 (got 17 bytes)"},
      {"", "IDManager.Load: length of ID must be 16 (got 0 bytes)"},
      {"09" + std::string(30, '0'), "unknown UUID slot 9"},
      {"ff" + std::string(30, '0'), "unknown UUID slot 255"},
      {"02" + std::string(30, '0'), "unknown UUID slot 2"},
      {"03" + std::string(30, '0'), "invalid key for slot 3"},
      {"04" + std::string(30, '0'), "invalid key for slot 4"},
  };
  for (const auto& c : cases) {
    auto [ident, err] = ids.Load(c.hex);
    EXPECT_EQ(err.Text(), c.error) << c.hex;
    EXPECT_TRUE(ident.key.empty());
  }
  auto [ok, err] = ids.Load("01" + std::string(30, 'A'));  // upper-case digits read too
  EXPECT_FALSE(err) << err.Text();
}

// Reads of 3 and 37 bytes must join up to the same stream as one read of 40.
TEST(Ident, GeneratorStreamsAcrossReads) {
  nimbus::prng one(42), two(42);
  Bytes whole(40), part(40);
  EXPECT_EQ(one.Read(whole), 40u);
  EXPECT_EQ(two.Read(std::span(part).first(3)), 3u);
  EXPECT_EQ(two.Read(std::span(part).subspan(3)), 37u);
  EXPECT_EQ(whole, part);
  std::uint64_t x = 42;
  for (const std::uint8_t b : whole) EXPECT_EQ(b, RefByte(x));
}

TEST(Ident, NetworkUUIDReplacesFirstDigestByte) {
  EXPECT_EQ(nimbus::HexEncode(nimbus::NetworkUUID("B:10086", 0x5a)),
            "5abf3992fdb7d3f1b97d72f4f89ac197");
}

}  // namespace
