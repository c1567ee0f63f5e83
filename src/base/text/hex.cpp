/*
 * Turns bytes into lower-case hexadecimal text and back, two digits to a byte with the high half
 * first; the two functions share no state.
 */
#include "base/text/hex.h"

namespace platform::text {

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool HexDecode(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // The -1 of nibble must be caught before the shift, or its set bits would end up in the byte.
    // "7F" gives 7 and 15, hence 7 * 16 + 15 = 127.
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace platform::text
