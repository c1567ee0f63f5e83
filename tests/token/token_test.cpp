/*
 * Tests the sealing of a 64-bit payload and an expiry into a short text and its opening again. New
 * makes the text, Inspect opens it whatever its expiry, and Verify also holds the expiry against a
 * given time or the clock. All of them work under the key a Token holds, which a successful Init
 * replaces, so that earlier texts stop opening. Each test but the last has its own Token; the last
 * one changes the key of the shared issuer.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/text/base64.h"

namespace token {
namespace {

using platform::text::DecodeBase64RawUrl;
using platform::text::EncodeBase64RawUrl;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kExpiry{seconds(1'900'000'000)};

TEST(TokenText, IsFiftyNineUrlSafeCharactersWithFreshNonce) {
  for (std::size_t key_len : {16u, 32u}) {
    SCOPED_TRACE(key_len);
    Token t;
    ASSERT_FALSE(t.Init(std::string(key_len, 'k')));
    // Both calls take the same payload and expiry, so only the nonce can make the texts differ.
    // The 59 characters hold 354 bits: 44 bytes and two unused bits.
    const std::string a = t.New(7, kExpiry), b = t.New(7, kExpiry);
    EXPECT_EQ(a.size(), 59u);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(t.Inspect(a).payload, 7u);
    EXPECT_EQ(t.Inspect(b).payload, 7u);
  }
}

TEST(TokenInspect, GivesPayloadAndExpiryInWholeSeconds) {
  Token t;
  // Fractions are rounded down, not toward zero: kExpiry plus 999 ms gives kExpiry, and 1.5 s
  // before the clock's epoch gives -2 s. The payloads include one with all 64 bits set and one
  // above 32 bits.
  const struct {
    std::uint64_t payload;
    Clock::time_point expiry;
    Time want;
  } cases[] = {
      {0, kExpiry, kExpiry},
      {~std::uint64_t{0}, kExpiry + milliseconds(999), kExpiry},
      {1ull << 40 | 12345, Clock::time_point{} - milliseconds(1500), Time{seconds(-2)}},
  };
  for (const auto& c : cases) {
    const Opened o = t.Inspect(t.New(c.payload, c.expiry));
    EXPECT_FALSE(o.error) << o.error.Text();
    EXPECT_EQ(o.payload, c.payload);
    EXPECT_EQ(o.expiry, c.want);
  }
}

TEST(TokenInspect, RefusesMalformedTexts) {
  Token t;
  const std::string good = t.New(99, kExpiry);
  const std::string raw = *DecodeBase64RawUrl(good, nullptr);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string high_bits = good;  // the last character's two unused bits set
  // Encoding leaves the two lowest bits of the last index zero, so setting them gives a different
  // character each time: index 8, I, becomes 11, L.
  high_bits.back() = kAlphabet[kAlphabet.find(good.back()) | 3];
  // Base64 is checked before the length: the four good characters of AAAA= would give only 3
  // bytes, yet the illegal character is what gets reported. From 12 bytes on, a wrong length shows
  // up as failed authentication, as with 27, 43 and 45 bytes.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "token empty or too short"},
      {"AAAA", "token empty or too short"},
      {"AAAAAAAAAAAAAAA", "token empty or too short"},  // 15 characters: 11 bytes
      {"AAAAAAAAAAAAAAAA", "corrupted token: message authentication failed"},
      {EncodeBase64RawUrl(raw.substr(0, 43)), "corrupted token: message authentication failed"},
      {EncodeBase64RawUrl(raw + '\0'), "corrupted token: message authentication failed"},
      {EncodeBase64RawUrl(raw.substr(0, 27)), "corrupted token: message authentication failed"},
      {good + "=", "corrupted token: illegal base64 data at input byte 59"},
      {"AAAA=", "corrupted token: illegal base64 data at input byte 4"},
      {"AA+A", "corrupted token: illegal base64 data at input byte 2"},
      {"AA/A", "corrupted token: illegal base64 data at input byte 2"},
      {"AAAA\nAAAA", "corrupted token: illegal base64 data at input byte 4"},
      {"AAAAA", "corrupted token: illegal base64 data at input byte 4"},  // 4k+1 characters
      {high_bits, "corrupted token: illegal base64 data at input byte 58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Opened o = t.Inspect(c.text);
    EXPECT_EQ(o.error.Text(), c.error);
    EXPECT_EQ(o.payload, 0u);
    EXPECT_EQ(o.expiry, Time{});
    EXPECT_EQ(t.Verify(c.text).error.Text(), c.error);
  }
}

TEST(TokenInspect, AnyChangedCharacterIsCaught) {
  Token t;
  const std::string good = t.New(5, kExpiry);
  // Stops before the 59th character: turning an A there into a B would set an unused bit, which is
  // a base64 error and not failed authentication.
  for (std::size_t i = 0; i < 58; ++i) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(t.Inspect(bad).error.Text(), "corrupted token: message authentication failed")
        << "position " << i;
  }
}

TEST(TokenVerify, ExpiryIsInclusive) {
  Token t;
  const std::string text = t.New(42, kExpiry);
  Opened o = t.Verify(text, kExpiry);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.payload, 42u);
  EXPECT_FALSE(t.Verify(text, kExpiry - seconds(1)).error);

  o = t.Verify(text, kExpiry + milliseconds(1));
  EXPECT_EQ(o.error.Text(), "expired token");
  // An expired token still gives its payload, unlike a revoked one, which gives 0; callers have to
  // look at the error.
  EXPECT_EQ(o.payload, 42u);

  // Against the clock: one second in the past.
  o = t.Verify(t.New(43, Clock::now() - seconds(1)));
  EXPECT_EQ(o.error.Text(), "expired token");
  EXPECT_EQ(o.payload, 43u);
  EXPECT_FALSE(t.Verify(t.New(44, Clock::now() + seconds(60))).error);
}

TEST(TokenInit, SeedLengths) {
  for (std::size_t len : {1u, 15u, 17u, 24u, 31u, 33u, 64u}) {
    SCOPED_TRACE(len);
    Token t;
    const std::string before = t.New(1, kExpiry);
    EXPECT_EQ(t.Init(std::string(len, 's')).Text(), "length of seed must be 16 or 32 bytes");
    EXPECT_FALSE(t.Changed());
    EXPECT_FALSE(t.Inspect(before).error);  // the key was kept
  }
  for (std::size_t len : {0u, 16u, 32u}) {
    SCOPED_TRACE(len);
    Token t;
    const std::string before = t.New(1, kExpiry);
    EXPECT_FALSE(t.Init(std::string(len, 's')));
    EXPECT_TRUE(t.Changed());
    EXPECT_EQ(t.Inspect(before).error.Text(), "corrupted token: message authentication failed");
    EXPECT_EQ(t.Inspect(t.New(2, kExpiry)).payload, 2u);
  }
}

TEST(TokenInit, SameSeedOpensAcrossIssuers) {
  Token a, b;
  const std::string seed = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(a.Init(seed));
  ASSERT_FALSE(b.Init(seed));
  EXPECT_EQ(b.Inspect(a.New(77, kExpiry)).payload, 77u);
  // AES-128 under the first half of the seed is another key.
  Token c;
  ASSERT_FALSE(c.Init(seed.substr(0, 16)));
  EXPECT_TRUE(c.Inspect(a.New(77, kExpiry)).error);
}

TEST(TokenRevoke, RevokedTextFails) {
  Token t;
  // Payload and expiry are equal, yet revoking one text leaves the other valid: revocation goes by
  // the text, not by what it carries.
  const std::string text = t.New(3, kExpiry), other = t.New(3, kExpiry);
  ASSERT_FALSE(t.Revoke(text));
  EXPECT_EQ(t.Inspect(text).error.Text(), "revoked token");
  EXPECT_EQ(t.Verify(text).error.Text(), "revoked token");
  EXPECT_EQ(t.Verify(text).payload, 0u);
  EXPECT_FALSE(t.Inspect(other).error);
  EXPECT_EQ(t.Revoke("AAAA").Text(), "token empty or too short");
}

// Readers racing a key change open their token under one whole key: the right payload or an
// authentication failure, never anything else.
TEST(TokenConcurrency, KeyChangeIsAtomic) {
  Token t;
  std::atomic<bool> stop{false};
  std::thread keyer([&] {
    // Seeds alternate between 32 and 16 bytes and the letter moves on, so each key differs from
    // the one before: round 0 uses 32 times a, round 1 uses 16 times b.
    for (int i = 0; !stop; ++i) ASSERT_FALSE(t.Init(std::string(i % 2 ? 16 : 32, 'a' + i % 7)));
  });
  std::vector<std::thread> readers;
  std::atomic<int> opened{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; i < 2000; ++i) {
        // Reader and round make the payload unique, 300005 for reader 3 in round 5, so a mix-up
        // between threads would show. A key change may fall between New and Verify, which is why
        // failed authentication is allowed below.
        const std::uint64_t payload = r * 100000 + i;
        const Opened o = t.Verify(t.New(payload, kExpiry), kExpiry);
        if (!o.error) {
          ASSERT_EQ(o.payload, payload);
          ++opened;
        } else {
          ASSERT_EQ(o.error.Text(), "corrupted token: message authentication failed");
        }
      }
    });
  for (auto& th : readers) th.join();
  // Set only once the readers are done, so that keys keep changing during their whole run; joining
  // the keyer before this would never return.
  stop = true;
  keyer.join();
  EXPECT_GT(opened.load(), 0);
}

TEST(TokenIssuer, ProcessWideOperations) {
  EXPECT_EQ(&Issuer(), &Issuer());
  const std::string text = New(11, Clock::now() + seconds(60));
  EXPECT_EQ(Verify(text).payload, 11u);
  EXPECT_FALSE(Verify(text).error);
  // A refused seed leaves the shared key in place, so the text still verifies; the accepted Init
  // after it ends that.
  EXPECT_EQ(Init("short").Text(), "length of seed must be 16 or 32 bytes");
  EXPECT_FALSE(Verify(text).error);
  ASSERT_FALSE(Init(""));
  EXPECT_TRUE(Verify(text).error);
}

}  // namespace
}  // namespace token
