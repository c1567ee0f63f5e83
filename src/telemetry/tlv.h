// The type-length-value framing of AP and MCU telemetry.
//
// An item is one type byte, one length byte L and L value bytes. `tlv` never fails: a
// truncated last item, or a lone last byte, ends the list silently and the items before it
// are the result (the framing has no checksum to tell damage from an end). An item's value
// is a view into the caller's data and lives as long as the data. A pure function, safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace telemetry {

using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Item {
  std::uint8_t type = 0;
  ByteView value;
};

std::vector<Item> tlv(ByteView data);

// The little-endian unsigned integer of the first sizeof(T) bytes of v (the caller checks
// the length).
template <typename T>
T LoadLE(ByteView v) {
  T out = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | v[i]);
  return out;
}

}  // namespace telemetry
