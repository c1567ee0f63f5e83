// Small shared helpers: loose integer reading of JSON values, the executable's name, blank
// trimming and the identifier test for table names spliced into statements.
//
// Everything here is safe for concurrent use and reports failures as returned errors; nothing
// raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "gavel/gavel.h"

namespace nimbus {

// Reads a loosely typed value as a signed 64-bit integer:
// - integers: the value (an unsigned one above the signed range wraps to a negative number);
// - floating-point numbers: the value truncated toward zero; NaN, infinities and values
//   outside the 64-bit range fail (result 0);
// - texts: "0x"/"0X" and a signed hexadecimal number, or else a signed decimal number with no
//   surrounding blanks; a text that does not read or lies outside the range fails (result 0);
// - anything else fails with "anyInt: cannot cast '<type>' into 'int64'" (result 0).
// Returns the number and none, or 0 and the error.
std::pair<std::int64_t, gavel::Error> AnyInt(const platform::Json& value);

// Whether name may be spliced into SQL as a table name: 1 to 64 ASCII letters, digits and
// "_", not starting with a digit.
bool PlainIdentifier(std::string_view name);

// The last element of the running executable's path, "." when it cannot be found. Taken once,
// at the first call.
const std::string& ExeName();

// text without the blanks (space, tab, line feed, vertical tab, form feed, carriage return)
// around it.
std::string_view TrimSpace(std::string_view text);

}  // namespace nimbus
