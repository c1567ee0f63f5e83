/*
 * Converts parameter text to integers and booleans, returning an empty error on success and
 * writing the output only then. ParseInt and ParseDecimal share ParseSigned, which takes off the
 * sign, lets ParseMagnitude read the digits and then applies the signed limits.
 */
#include "tiller/param/convert.h"

#include <limits>
#include <string>

#include "base/printf/printf.h"

namespace tiller::param {
namespace {

constexpr char kSyntax[] = "invalid syntax";
constexpr char kRange[] = "value out of range";

gavel::Error Fail(std::string_view parser, std::string_view text, std::string_view reason) {
  return gavel::Error(platform::Sprintf("%s: parsing %q: %s", parser, text, reason));
}

// Sets the bit that separates ASCII cases. Other characters may change too, but only letters land
// in 'a' to 'z', so range tests on the result hold.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the "_" in text only ever stand between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    // Starting past the prefix with saw at '0' permits "0x_1f".
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore needs a digit after it: "1_x" stops here, "1__0" fails in the branch above and
    // "1_" at the final return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number; base 0 picks the base from the prefix and allows "_".
// Fails with "invalid syntax" or, past 64 bits, "value out of range".
const char* ParseMagnitude(std::string_view s, int base, std::uint64_t& out) {
  if (s.empty()) return kSyntax;
  const std::string_view whole = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with something after it. "0x" falls to base 8 and fails on the "x",
      // while a lone "0" leaves no digits and gives 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // The smallest n whose product with base overflows 64 bits; for base 16 it is 2^60.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    if (n >= cutoff) return kRange;
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // The product fitted, but adding the digit may still wrap: in base 10, 18446744073709551610
    // plus 5 fits and plus 6 becomes 0.
    if (n1 < n) return kRange;
    n = n1;
  }
  // Checks the text with its prefix, since "_1" cut from "0x_1" would be refused.
  if (underscores && !UnderscoresOk(whole)) return kSyntax;
  out = n;
  return nullptr;
}

gavel::Error ParseSigned(std::string_view parser, std::string_view text, int base,
                         std::int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  if (const char* reason = ParseMagnitude(s, base, mag)) return Fail(parser, text, reason);
  // A magnitude of 2^63 is valid only with a minus sign: -9223372036854775808 parses,
  // 9223372036854775808 is out of range.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if ((!neg && mag >= kCutoff) || (neg && mag > kCutoff)) return Fail(parser, text, kRange);
  // Negating in unsigned arithmetic keeps -2^63 exact.
  out = neg ? static_cast<std::int64_t>(~mag + 1) : static_cast<std::int64_t>(mag);
  return {};
}

}  // namespace

// Base 0 reads "017" as 15, "0x1f" as 31 and "1_000" as 1000.
gavel::Error ParseInt(std::string_view text, std::int64_t& out) {
  return ParseSigned("parseInt", text, 0, out);
}

// Base 10 reads "017" as 17 and rejects "0x1f" and "1_000" as invalid syntax.
gavel::Error ParseDecimal(std::string_view text, std::int64_t& out) {
  return ParseSigned("parseInt", text, 10, out);
}

// Only the listed spellings match, so "tRUE", "yes" and an empty text fail and leave out
// untouched.
gavel::Error ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return Fail("parseBool", text, kSyntax);
}

}  // namespace tiller::param
