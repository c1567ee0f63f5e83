// Base64 (RFC 4648): the standard alphabet with padding, as byte strings travel in JSON and
// headers, and the URL-safe alphabet without padding, as token texts are written.
//
// The standard decoder takes padded text and skips line breaks (CR and LF), as gateways wrap
// long texts. The URL-safe decoder is strict: no padding, no line breaks, no characters outside the
// alphabet, and the unused low bits of the last character must be zero, so each byte string
// has exactly one text. Pure functions, safe for concurrent use; nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Standard alphabet ("+/"), padded with "=" to a multiple of four characters.
std::string EncodeBase64Std(std::string_view bytes);

// The bytes of a padded standard text, line breaks skipped, or nullopt with *error (when
// error is not null) set to "illegal base64 data at input byte N", N counted from 0 in text.
// Unused low bits of the last character are not checked.
std::optional<std::string> DecodeBase64Std(std::string_view text, std::string* error);

// URL-safe alphabet ("-_"), no padding.
std::string EncodeBase64RawUrl(std::string_view bytes);

// The bytes of a URL-safe unpadded text, or nullopt with *error (when error is not null)
// set to "illegal base64 data at input byte N", N counted from 0.
std::optional<std::string> DecodeBase64RawUrl(std::string_view text, std::string* error);

}  // namespace platform::text
