/*
 * Checks two base64 forms, padded standard and unpadded URL-safe, against fixed vectors and by
 * round trips. A failed decode returns nullopt and, if the caller passed a string for it, an error
 * naming the offset of the offending byte. The URL-safe decoder refuses line breaks and leftover
 * bits, while the standard one accepts both.
 */
#include "base/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

// The last two rows reach the values 62 and 63, the only ones the alphabets write differently: FB
// FF splits into 62, 63, 60 and gives +/8= or -_8.
TEST(Base64, EncodesTheStandardVectors) {
  const struct {
    const char* bytes;
    const char* std;
    const char* raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd", "//79", "__79"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncodeBase64Std(c.bytes), c.std);
    EXPECT_EQ(EncodeBase64RawUrl(c.bytes), c.raw_url);
  }
}

TEST(Base64, RawUrlRoundTripsEveryLength) {
  // Grows by one byte a round, so lengths 0 to 49 cover each remainder modulo 3.
  std::string bytes;
  for (int n = 0; n < 50; ++n) {
    const std::string text = EncodeBase64RawUrl(bytes);
    // This is 4n/3 rounded up: one byte takes 2 characters, two take 3, three take 4.
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(DecodeBase64RawUrl(text, nullptr), bytes);
    // Padding fills whole groups of four, so one byte already takes 4 characters.
    EXPECT_EQ(EncodeBase64Std(bytes).size(), (bytes.size() + 2) / 3 * 4);
    // The cast keeps the low eight bits: 250 comes first, then 287 becomes 31. High and low values
    // both occur.
    bytes += static_cast<char>(n * 37 + 250);
  }
}

// In "AB" twelve bits carry one byte, and the four left over must be zero; B is 1, so offset 1 is
// refused. A lone fifth character holds six bits, too few for a byte.
TEST(Base64, RawUrlDecodingIsStrict) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"AAAA=", "illegal base64 data at input byte 4"},  // no padding
      {"AA+A", "illegal base64 data at input byte 2"},   // standard alphabet
      {"AA/A", "illegal base64 data at input byte 2"},
      {"AAAA\nAAAA", "illegal base64 data at input byte 4"},
      {"AAAAA", "illegal base64 data at input byte 4"},  // 4k+1 characters
      {"AB", "illegal base64 data at input byte 1"},     // low bits set
      {"AAB", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(DecodeBase64RawUrl(c.text, &error), std::nullopt);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(DecodeBase64RawUrl(c.text, nullptr), std::nullopt);
  }
  // The counted constructor is needed because a C string would end at the first zero byte.
  EXPECT_EQ(DecodeBase64RawUrl("AA", nullptr), std::string(1, '\0'));
  EXPECT_EQ(DecodeBase64RawUrl("AAA", nullptr), std::string(2, '\0'));
}

// Line breaks may fall anywhere, even between two padding signs, but a space is refused. Missing
// padding is reported at the end of the input, so "Zg" fails at byte 2.
TEST(Base64, StandardDecodingTakesPaddedTextAcrossLineBreaks) {
  const struct {
    const char* text;
    const char* bytes;  // null: refused
    const char* error;
  } cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"+/8=", "\xfb\xff", ""},
      {"Zm9v\r\nYmFy\n", "foobar", ""},
      {"Zg=\n=", "f", ""},
      {"Zh==", "f", ""},                                       // unused low bits are not checked
      {"Zg", nullptr, "illegal base64 data at input byte 2"},  // padding missing
      {"Zm9", nullptr, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},  // data after padding
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"Zg=g", nullptr, "illegal base64 data at input byte 3"},
      {"-_8=", nullptr, "illegal base64 data at input byte 0"},  // URL-safe alphabet
      {"Zm 9v", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<std::string> got = DecodeBase64Std(c.text, &error);
    if (c.bytes) {
      EXPECT_EQ(got, std::string(c.bytes));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    // The string starts empty for each row and must still be empty after a success.
    EXPECT_EQ(error, c.error);
  }
  std::string bytes;
  for (int n = 0; n < 50; ++n) {
    EXPECT_EQ(DecodeBase64Std(EncodeBase64Std(bytes), nullptr), bytes);
    bytes += static_cast<char>(n * 37 + 250);
  }
}

}  // namespace
}  // namespace platform::text
