/*
 * Cuts a report into items in one forward scan; at never exceeds data.size(), so the unsigned
 * subtractions cannot wrap.
 */
#include "telemetry/tlv.h"

namespace telemetry {

std::vector<Item> tlv(ByteView data) {
  std::vector<Item> items;
  std::size_t at = 0;
  while (data.size() - at >= 2) {
    const std::size_t len = data[at + 1];
    if (data.size() - at - 2 < len) break;
    items.push_back({data[at], data.subspan(at + 2, len)});
    at += 2 + len;
  }
  return items;
}

}  // namespace telemetry
