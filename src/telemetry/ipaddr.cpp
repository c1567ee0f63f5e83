/*
 * Picks the text form from the number of bytes alone, and for sixteen bytes also from whether they
 * hold a mapped IPv4 address. The helpers do not check lengths; IPText does that before calling
 * them.
 */
#include "telemetry/ipaddr.h"

#include <array>

namespace telemetry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendDotted(std::string& out, std::span<const std::uint8_t> four) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(four[i]);
  }
}

void AppendGroup(std::string& out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xf;
    // The last digit is written even when zero, so group 0 gives "0" and 0x0102 gives "102".
    if (digit || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
}

std::string V6Text(std::span<const std::uint8_t> b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The first longest run of at least two zero groups.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step. For ::1 the run is groups 0 to 6, so i becomes 6
      // and the next pass writes group 7.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    AppendGroup(out, g[i]);
  }
  return out;
}

// Needs at least twelve bytes.
bool IsV4Mapped(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::string IPText(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (bytes.empty()) return "<nil>";
  if (bytes.size() == 4) {
    AppendDotted(out, bytes);
    return out;
  }
  if (bytes.size() == 16) {
    if (!IsV4Mapped(bytes)) return V6Text(bytes);
    AppendDotted(out, bytes.subspan(12));
    return out;
  }
  out = "?";
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace telemetry
