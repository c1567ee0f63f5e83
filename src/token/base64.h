// URL-safe base64 without padding (RFC 4648, section 5), the alphabet of token texts.
// Decoding is strict: no padding, no line breaks, no characters outside the alphabet, and the
// unused low bits of the last character must be zero, so each byte string has exactly one
// text. Pure functions, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace token {

std::string EncodeRawUrl(std::string_view bytes);
// The decoded bytes, or nullopt with *error set to the decoder's text
// ("illegal base64 data at input byte N", N counted from 0).
std::optional<std::string> DecodeRawUrl(std::string_view text, std::string* error);

}  // namespace token
