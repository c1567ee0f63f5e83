/*
 * Converts between bytes and base64 text in two forms: the standard alphabet with "=" padding, and
 * the URL alphabet without it. Both encoders share one routine, while the decoders differ: the
 * standard one gathers groups of four characters and skips line breaks, the URL one streams bits
 * and accepts alphabet characters only. Decoding failures give an empty optional and, if the
 * caller passed a string, a message with the input position. The functions share only constant
 * tables, so calls are independent of each other.
 */
#include "base/text/base64.h"

#include <array>
#include <cstdint>

namespace platform::text {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet into a table indexed by byte value, with -1 for characters outside it.
// Lookups must cast to unsigned char, or bytes from 0x80 up could give a negative index.
constexpr std::array<std::int8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdDecode = MakeDecodeTable(kStd);
constexpr auto kUrlDecode = MakeDecodeTable(kUrl);

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t j) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[j]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes remain. Missing bytes count as zero bits, and only characters that carry data
  // are written: "A" (0x41) gives indexes 16 and 16, hence "QQ", plus "==" when padding.
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = byte(i) << 16;
  if (rest == 2) n |= byte(i + 1) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Returns nullopt so that a decoder can report and fail in one statement; error may be null, and
// is left untouched on success.
std::nullopt_t Illegal(std::size_t at, std::string* error) {
  if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
  return std::nullopt;
}

}  // namespace

std::string EncodeBase64Std(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::string EncodeBase64RawUrl(std::string_view bytes) { return Encode(bytes, kUrl, false); }

std::optional<std::string> DecodeBase64Std(std::string_view text, std::string* error) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t quantum = 0;
  int chars = 0;  // of the current quantum
  int pad = 0;    // "=" seen in the current quantum
  bool ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Nothing may follow a padded quantum, and "=" stands only for its last one or two.
    if (ended) return Illegal(i, error);
    std::uint32_t v = 0;
    if (c == '=') {
      // At least two characters are needed to carry one byte, so "=" cannot be first or second in
      // a group.
      if (chars < 2) return Illegal(i, error);
      ++pad;
    } else {
      const std::int8_t d = kStdDecode[static_cast<unsigned char>(c)];
      if (d < 0 || pad > 0) return Illegal(i, error);
      v = static_cast<std::uint32_t>(d);
    }
    // "=" shifts in six zero bits, keeping the data bits in place: "QQ==" makes 0x410000, and with
    // pad at 2 only the top byte 0x41 is output.
    quantum = quantum << 6 | v;
    if (++chars < 4) continue;
    out += static_cast<char>(quantum >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(quantum >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(quantum & 0xFF);
    ended = pad > 0;
    quantum = 0;
    chars = 0;
  }
  // Input ended inside a group, as with "QQ" lacking its padding. Empty input passes and yields an
  // empty string.
  if (chars != 0) return Illegal(text.size(), error);
  return out;
}

std::optional<std::string> DecodeBase64RawUrl(std::string_view text, std::string* error) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = kUrlDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return Illegal(i, error);
    // At most 12 bits are ever pending, so masking to 24 only drops bits already output.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // One character over a multiple of four carries no whole byte; left-over bits must be 0.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1, error);
  // "QQ" leaves 4 bits of 0x410, all zero, and decodes to 0x41; "QR" leaves 0x411 with a low bit
  // set and is refused, so each byte string has a single accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(text.size() - 1, error);
  return out;
}

}  // namespace platform::text
