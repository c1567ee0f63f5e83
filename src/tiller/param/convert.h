// Conversion of request texts into the parameter value types.
//
// The integer grammar of parameters: an optional "+" or "-", then a base prefix ("0x"/"0X"
// hexadecimal, "0b"/"0B" binary, "0o"/"0O" or a bare leading "0" octal, else decimal) and its
// digits, with "_" allowed between digits and after a prefix ("1_000", "0x_1F"); no white
// space; the value must fit a signed 64-bit integer. Booleans: "1", "t", "T", "TRUE", "true",
// "True" and "0", "f", "F", "FALSE", "false", "False".
//
// Pure functions, safe for concurrent use. They never raise: a text that does not convert
// gives an error naming the parser, quoting the text and giving the reason ("invalid syntax"
// or "value out of range").
#pragma once

#include <cstdint>
#include <string_view>

#include "gavel/gavel.h"

namespace tiller::param {

// Parses text by the parameter grammar above into out (left unchanged on error).
gavel::Error ParseInt(std::string_view text, std::int64_t& out);
// Parses a plain decimal integer with an optional sign (no prefixes, no "_").
gavel::Error ParseDecimal(std::string_view text, std::int64_t& out);
gavel::Error ParseBool(std::string_view text, bool& out);

}  // namespace tiller::param
