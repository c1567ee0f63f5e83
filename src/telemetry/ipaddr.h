// The address text of a reported IP address (a byte list as the node sent it).
//
// Four bytes give dotted decimal. Sixteen bytes give the RFC 5952 text (lower-case groups
// without leading zeros, the first longest run of two or more zero groups shortened to "::"),
// except that an IPv4-mapped address (::ffff:a.b.c.d) is written as plain dotted decimal
// a.b.c.d; an IPv4-compatible one stays in hexadecimal groups (::102:304). No bytes give
// "<nil>", any other length "?" and the bytes in lower-case hexadecimal. The stored rows and
// the dashboard readers rely on exactly these texts, which is why this is not inet_ntop.
// A pure function, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace telemetry {

std::string IPText(std::span<const std::uint8_t> bytes);

}  // namespace telemetry
