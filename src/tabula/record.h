// Result rows as maps from column name to text.
//
// A `Record` holds one row: each column's text, or no value for SQL NULL (numbers as the
// server writes them, date-time columns as RFC 3339 texts in the connection's zone). A column
// that is absent and one that holds no value read alike through the accessors, which never
// raise. `Records` is a list of rows. The JSON forms are objects with keys in byte order and
// string or null values; an empty record is "{}", an empty list "[]". Plain values: a record
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "platform/mysql/value.h"

namespace tabula {

using TimePoint = platform::mysql::TimePoint;

class Record : public std::map<std::string, std::optional<std::string>, std::less<>> {
 public:
  using map::map;

  // The text, or "" when absent or NULL.
  std::string Str(std::string_view column) const;
  // The text and true, or "" and false when absent or NULL.
  std::pair<std::string, bool> NStr(std::string_view column) const;
  // The text as a base-10 signed 64-bit integer (optional sign, digits only); 0 when absent,
  // NULL or not a number; the nearest bound when out of range.
  std::int64_t Int(std::string_view column) const;
  // The text as a double; 0 when absent, NULL or not a number; infinity of its sign when
  // beyond the range.
  double Float64(std::string_view column) const;
  // The text as RFC 3339; the zero time (TimePoint{}) when absent, NULL or malformed.
  TimePoint Time(std::string_view column) const;
  // As Time, with true on success and false otherwise.
  std::pair<TimePoint, bool> NTime(std::string_view column) const;

  platform::Json ToJson() const;
  std::string MarshalJSON() const;

 private:
  const std::string* Find(std::string_view column) const;
};

class Records : public std::vector<Record> {
 public:
  using vector::vector;
  platform::Json ToJson() const;  // always an array
  std::string MarshalJSON() const;
};

void to_json(platform::Json& j, const Record& r);
void to_json(platform::Json& j, const Records& r);

// The integer and double readings of the accessors, for texts outside a record.
std::int64_t ParseInt(std::string_view text);
double ParseFloat(std::string_view text);

}  // namespace tabula
