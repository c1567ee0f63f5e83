// ASCII case mapping for protocol texts (header and parameter names, media types, host names,
// hexadecimal ids): independent of the C locale and of Unicode rules. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace platform::text
