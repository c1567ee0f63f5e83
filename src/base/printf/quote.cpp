// Quoting as Go's strconv does it, for the printer's %q and %+q.
#include <unicode/uchar.h>

#include "base/printf/internal.h"

namespace platform::printf_internal {

// Sequences read as Go's utf8.DecodeRuneInString reads them: overlong forms, surrogates and
// values past U+10FFFF are invalid and give (U+FFFD, 1).
int RuneCount(std::string_view s) {
  // ASCII bytes skip the decoder. An invalid byte advances by one and counts as one rune, so "a"
  // followed by a stray 0xFF counts as 2.
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  // ASCII is settled without the ICU lookup, and the plain space passes here. Other spaces, such
  // as U+00A0, have a separator category, reach the default case and so get escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This test must come first: the quote and the backslash are printable, so the next test would
  // emit them bare. Only the active quote is escaped, so QuoteRune leaves a double quote alone.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    AppendUtf8(out, r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Control characters without a short form, such as 0x01, which gives \x01. Runes from U+0080 up
  // must not come here, because \x denotes a single byte.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  // Four digits suffice below U+10000, otherwise eight are written; the shift starts at the top
  // digit and drops by 4, so U+1F600 gives \U0001f600.
  const bool small = r < 0x10000;
  out += small ? "\\u" : "\\U";
  for (int s = small ? 12 : 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune d = DecodeRune(s, i);
    // The offending byte keeps its own value, 0xFF giving \xff, which keeps it distinct from a
    // genuine U+FFFD in the text.
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      AppendEscapedRune(out, d.code, '"', ascii_only);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  std::string out = "'";
  AppendEscapedRune(out, ValidRune(r) ? r : kRuneError, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune d = DecodeRune(s, i);
    i += d.size;
    // Invalid input has size 1, so a longer rune is well formed and only U+FEFF is refused.
    if (d.size > 1) {
      if (d.code == 0xFEFF) return false;
      continue;
    }
    if (!d.valid) return false;
    if ((d.code < ' ' && d.code != '\t') || d.code == '`' || d.code == 0x7F) return false;
  }
  return true;
}

}  // namespace platform::printf_internal
