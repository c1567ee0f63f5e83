// Values bound to the placeholders of a prepared statement, and the date-time texts the
// database speaks.
//
// A `Value` is one bound parameter: null, integer, double, text, bytes, bool or a time point.
// Time points are bound as local date-time text "YYYY-MM-DD HH:MM:SS[.ffffff]" without an
// offset, which MySQL 8 and MariaDB read alike. Each value remembers the name of the type it
// was made from, for failure reports. Values are plain data: copyable, no sharing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/printf/printf.h"

namespace platform::mysql {

using TimePoint = std::chrono::system_clock::time_point;

// A binary value (bound as a blob).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kText, kBytes, kTime };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : kind_(Kind::kBool), type_("bool"), i_(b ? 1 : 0) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) : type_(IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<std::int64_t>(n);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : kind_(Kind::kDouble), type_("float64"), d_(d) {}
  Value(float f) : kind_(Kind::kDouble), type_("float32"), d_(static_cast<double>(f)) {}
  Value(const char* s) : kind_(Kind::kText), type_("string"), s_(s ? s : "") {}
  Value(std::string s) : kind_(Kind::kText), type_("string"), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kText), type_("string"), s_(s) {}
  Value(Bytes b) : kind_(Kind::kBytes), type_("[]uint8"), s_(std::move(b.data)) {}
  Value(const std::vector<unsigned char>& b)
      : kind_(Kind::kBytes), type_("[]uint8"), s_(b.begin(), b.end()) {}
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : kind_(Kind::kTime),
        type_("time.Time"),
        t_(std::chrono::time_point_cast<TimePoint::duration>(t)) {}
  // Null when empty, else the held value.
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return i_ != 0; }
  const std::int64_t& AsInt() const { return i_; }
  const std::uint64_t& AsUint() const { return u_; }
  const double& AsDouble() const { return d_; }
  const std::string& AsText() const { return s_; }  // text and bytes
  TimePoint AsTime() const { return t_; }
  std::string_view TypeName() const { return type_; }
  // The value's default text ("<nil>" for null; local date-time text for time points).
  std::string Text() const;
  // For reports: %T prints TypeName(), %v prints Text().
  Arg ToArg() const { return Arg::Named(Text(), type_); }

 private:
  // Plain members rather than a variant: every field is always initialised.
  Kind kind_ = Kind::kNull;
  const char* type_ = "<nil>";
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  TimePoint t_{};
  std::string s_;
};

// Broken-down date-time as the server hands it over (no zone).
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long microsecond = 0;
};

// t as local date-time text "YYYY-MM-DD HH:MM:SS[.ffffff]" (fraction only when not zero,
// trailing zeros dropped).
std::string LocalDateTime(TimePoint t);

// c as RFC 3339 text with nanosecond-style fraction (only when not zero, trailing zeros
// dropped) and the zone offset: c read in the local zone, or in UTC ("Z") when utc is set. The
// all-zero date reads as "0001-01-01T00:00:00Z".
// Offsets are remembered per hour and thread, so the process's zone (TZ) must not change
// while connections read date-times.
std::string Rfc3339(const CivilTime& c, bool utc);

// Parses RFC 3339 ("YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"); nullopt when malformed.
std::optional<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace platform::mysql
