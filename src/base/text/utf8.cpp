/*
 * Decodes, measures, checks and writes UTF-8. DecodeRune classifies a sequence by its first byte;
 * FitLength and ValidUtf8 step forward by the size it returns and take ASCII bytes without calling
 * it. AppendUtf8 goes the other way, and IsWhiteSpace sorts code points that are already decoded.
 */
#include "base/text/utf8.h"

namespace platform::text {

Rune DecodeRune(std::string_view s, std::size_t pos) {
  constexpr Rune kInvalid{kRuneError, 1, false};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The range of the second byte rules out overlong forms, surrogates and values past
  // U+10FFFF before anything is assembled.
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The length test comes first, so a sequence cut off by the end of s is refused without
    // reading past it.
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  const auto low = [&](std::size_t k) { return static_cast<char32_t>(b(k) & 0x3F); };
  // 0xC0 and 0xC1 are left out because they could start only two-byte forms of ASCII. C3 A9 gives
  // 3 << 6 | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {static_cast<char32_t>(c0 & 0x1F) << 6 | low(1), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // ED A0 80 would assemble to the surrogate U+D800, and E0 9F BF to U+07FF, which fits in two
    // bytes.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kInvalid;
    return {static_cast<char32_t>(c0 & 0x0F) << 12 | low(1) << 6 | low(2), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kInvalid;
    return {static_cast<char32_t>(c0 & 0x07) << 18 | low(1) << 12 | low(2) << 6 | low(3), 4, true};
  }
  return kInvalid;
}

std::size_t FitLength(std::string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < s.size() && n < chars; ++n) {
    const std::size_t size =
        static_cast<unsigned char>(s[pos]) < 0x80 ? 1 : DecodeRune(s, pos).size;
    // pos never exceeds bytes, so the subtraction cannot wrap. With "a" followed by U+00E9 and
    // bytes = 2, one byte is left for a two-byte sequence and the result is 1.
    if (size > bytes - pos) break;
    pos += size;
  }
  return pos;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c > kMaxRune || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC is written as E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace platform::text
