/*
 * Reads column texts as typed values and writes rows as JSON. The accessors go through Find, which
 * folds an absent column and NULL into one null pointer, and the parsers answer bad text with zero
 * instead of an error. NStr and NTime add a flag for callers that must tell a missing value from
 * an empty text or the zero time.
 */
#include "tabula/record.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tabula {

std::int64_t ParseInt(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  // Accumulate as a negative number: its range holds the lowest bound.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    const int d = s[i] - '0';
    // The quotient rounds toward zero, which makes this the exact test for n * 10 - d < kMin: at n
    // = -922337203685477580 a digit 8 still fits and 9 doesn't. The loop goes on after an overflow
    // because a later non-digit must still give 0.
    if (n < (kMin + d) / 10) overflow = true;
    if (!overflow) n = n * 10 - d;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return n;
  // Without a minus, 9223372036854775808 arrives here as kMin, which has no positive counterpart.
  return n == kMin ? std::numeric_limits<std::int64_t>::max() : -n;
}

double ParseFloat(std::string_view s) {
  // strtod would skip leading white space; here such a text isn't a number.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return 0;
  const std::string text(s);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  return d;  // beyond the range strtod gives HUGE_VAL of the sign; below it, zero
}

// The pointer leads into the map and holds only while that entry stays unchanged.
const std::string* Record::Find(std::string_view column) const {
  const auto it = find(column);
  if (it == end() || !it->second) return nullptr;
  return &*it->second;
}

std::string Record::Str(std::string_view column) const {
  const std::string* v = Find(column);
  return v ? *v : std::string();
}

std::pair<std::string, bool> Record::NStr(std::string_view column) const {
  const std::string* v = Find(column);
  if (!v) return {std::string(), false};
  return {*v, true};
}

std::int64_t Record::Int(std::string_view column) const {
  const std::string* v = Find(column);
  return v ? ParseInt(*v) : 0;
}

double Record::Float64(std::string_view column) const {
  const std::string* v = Find(column);
  return v ? ParseFloat(*v) : 0;
}

TimePoint Record::Time(std::string_view column) const { return NTime(column).first; }

std::pair<TimePoint, bool> Record::NTime(std::string_view column) const {
  const std::string* v = Find(column);
  if (!v) return {TimePoint{}, false};
  const auto t = platform::mysql::ParseRfc3339(*v);
  if (!t) return {TimePoint{}, false};
  return {*t, true};
}

platform::Json Record::ToJson() const {
  platform::Json j = platform::Json::object();
  for (const auto& [k, v] : *this) {  // the map's order is byte order
    if (v)
      j[k] = *v;
    else
      j[k] = nullptr;
  }
  return j;
}

std::string Record::MarshalJSON() const { return platform::WriteJson(ToJson()); }

platform::Json Records::ToJson() const {
  platform::Json j = platform::Json::array();
  for (const Record& r : *this) j.push_back(r.ToJson());
  return j;
}

std::string Records::MarshalJSON() const { return platform::WriteJson(ToJson()); }

void to_json(platform::Json& j, const Record& r) { j = r.ToJson(); }
void to_json(platform::Json& j, const Records& r) { j = r.ToJson(); }

}  // namespace tabula
