// Hexadecimal digits of bytes and back. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Lower-case hexadecimal digits of bytes.
std::string HexEncode(std::span<const std::uint8_t> bytes);
// Decodes hexadecimal digits of either case; false (out untouched) on an odd length or a
// character that is not a digit.
bool HexDecode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace platform::text
