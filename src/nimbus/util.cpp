/*
 * Reads loose input into plain values: JSON values into 64-bit integers, texts into trimmed views,
 * and the process link into a cached name. `AnyInt` picks a reader by JSON type and hands
 * floating-point numbers and texts to helpers that check the range before converting. Failures
 * travel back as an error beside the number 0. The cached name is the one piece of state kept
 * between calls.
 */
#include "nimbus/util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "base/printf/printf.h"

namespace nimbus {
namespace {

using Result = std::pair<std::int64_t, gavel::Error>;

Result Fail(std::string text) { return {0, gavel::Error(std::move(text))}; }

// A signed integer in `base` with an optional "+" or "-", nothing else around it.
Result ParseSigned(std::string_view text, int base) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because `from_chars` accepts no "+" and, for an unsigned target,
  // no "-" either. A second sign therefore stays in the digits and fails: "+-5" is invalid syntax.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  // On overflow `from_chars` still moves `ptr` past all the digits, so an overlong number with
  // trailing junk is reported as bad syntax, and a clean one falls through to the range test.
  if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end) {
    return Fail(platform::Sprintf("parsing %q: invalid syntax", text));
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are out of range.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return Fail(platform::Sprintf("parsing %q: value out of range", text));
  }
  if (!negative) return {static_cast<std::int64_t>(magnitude), {}};
  // Two's complement negation in unsigned arithmetic covers -2^63 without overflow.
  return {static_cast<std::int64_t>(~magnitude + 1), {}};
}

// The sign belongs after the prefix: "0x-1f" gives -31, while "-0x1f" is read as decimal and fails
// at the "x".
Result FromText(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseSigned(text.substr(2), 16);
  }
  return ParseSigned(text, 10);
}

Result FromDouble(double d) {
  // [-2^63, 2^63) are exactly the doubles whose truncation fits; NaN fails both tests.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(d >= -kLimit && d < kLimit)) {
    return Fail(platform::Sprintf("anyInt: %v is out of the range of 'int64'", d));
  }
  return {static_cast<std::int64_t>(std::trunc(d)), {}};
}

std::string FindExeName() {
  std::error_code ec;
  // The `error_code` overload keeps a missing or unreadable link from throwing; it ends as "."
  // instead.
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !path.has_filename()) return ".";
  return path.filename().string();
}

}  // namespace

std::pair<std::int64_t, gavel::Error> AnyInt(const platform::Json& value) {
  switch (value.type()) {
    case platform::Json::value_t::number_integer:
      return {value.get<std::int64_t>(), {}};
    case platform::Json::value_t::number_unsigned:
      // Wraps modulo 2^64: 18446744073709551615 becomes -1, with no error.
      return {static_cast<std::int64_t>(value.get<std::uint64_t>()), {}};
    case platform::Json::value_t::number_float:
      return FromDouble(value.get<double>());
    case platform::Json::value_t::string:
      return FromText(value.get_ref<const std::string&>());
    default:
      return Fail(platform::Sprintf("anyInt: cannot cast '%T' into '%T'", value, std::int64_t{0}));
  }
}

// The length test comes first, so `name[0]` below exists. Characters are compared by ASCII range,
// which keeps the answer independent of the locale.
bool PlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  return std::all_of(name.begin(), name.end(), word) && !(name[0] >= '0' && name[0] <= '9');
}

const std::string& ExeName() {
  static const std::string name = FindExeName();
  return name;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2. The
  // result is a view into `text` and must not outlive its storage.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace nimbus
