// Attribute values of log records and the rules that turn them into text.
//
// A `Value` holds one attribute value of a known kind: no value, a text, a list of text
// lines, a byte string, a boolean, a signed or unsigned integer, a fixed-width hexadecimal
// integer, a float, a complex number, a time, a duration, the text of an error or of a
// value with a text form of its own, a JSON value, or a reference that is read only when the
// record is written. `Prepared()` applies the value-to-text rules: the result is a text, a
// list of lines, a byte string or a reference. Values are plain copyable data; distinct
// values may be used from different threads. A reference must outlive every record that
// holds it.
#pragma once

#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "gavel/gavel.h"

namespace osprey {

// Unsigned integers written in lower-case hexadecimal with 2, 4, 8 and 16 digits.
struct Hex8 {
  std::uint8_t v;
};
struct Hex16 {
  std::uint16_t v;
};
struct Hex32 {
  std::uint32_t v;
};
struct Hex64 {
  std::uint64_t v;
};

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;
using Time = std::chrono::system_clock::time_point;

class Value;

class Value {
 public:
  struct Hex {
    std::uint64_t v;
    int digits;
  };
  // The text of an error or of a value that presents itself as text.
  struct Stringer {
    std::string text;
  };
  struct Ref {
    std::shared_ptr<const std::function<Value()>> get;  // null: a null reference
  };
  using Storage = std::variant<std::monostate, std::string, Lines, Bytes, bool, std::int64_t,
                               std::uint64_t, Hex, double, std::complex<double>, Time,
                               std::chrono::nanoseconds, Stringer, platform::Json, Ref>;

  Value() = default;  // no value
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T> && !std::same_as<T, char>)
      v_ = static_cast<std::int64_t>(n);
    else
      v_ = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(n));
  }
  Value(Hex8 h) : v_(Hex{h.v, 2}) {}
  Value(Hex16 h) : v_(Hex{h.v, 4}) {}
  Value(Hex32 h) : v_(Hex{h.v, 8}) {}
  Value(Hex64 h) : v_(Hex{h.v, 16}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::complex<double> c) : v_(c) {}
  Value(std::complex<float> c) : v_(std::complex<double>(c)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : v_(std::chrono::time_point_cast<Time::duration>(t)) {}
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // No error is no value; an error is its text.
  Value(const gavel::Error& e);
  Value(const std::exception& e) : v_(Stringer{e.what()}) {}
  template <typename J>
  requires std::same_as<J, platform::Json> Value(const J& j) : v_(j) {}
  // Any type of the system's own that presents itself (ToArg): its default text.
  template <typename T>
  requires requires(const T& t) {
    { t.ToArg() } -> std::same_as<platform::Arg>;
  }
  Value(const T& t) : v_(Stringer{ArgText(t.ToArg())}) {}
  // Other pointers would silently become booleans.
  template <typename T>
  Value(const T*) = delete;

  // A byte string holding the bytes of text.
  static Value BytesOf(std::string_view text) { return Value(Bytes(text.begin(), text.end())); }
  // A list of lines, as preparation makes of a text with several lines.
  static Value LinesOf(Lines lines);
  // A reference to *p, read when the record is written; null writes "<nil>".
  template <typename T>
  static Value RefTo(const T* p) {
    Value v;
    if (p)
      v.v_ = Ref{std::make_shared<const std::function<Value()>>([p] { return Value(*p); })};
    else
      v.v_ = Ref{};
    return v;
  }

  const Storage& storage() const { return v_; }
  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const Lines* AsLines() const { return std::get_if<Lines>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  bool IsRef() const { return std::holds_alternative<Ref>(v_); }

  // The value after the value-to-text rules: a text, a list of lines, a byte string, or
  // (for a reference) the reference itself. No value gives "<nil>".
  Value Prepared() const;
  // A reference read and converted; any other value as Prepared.
  Value Resolved() const;

  bool operator==(const Value& o) const;

 private:
  static std::string ArgText(const platform::Arg& arg);
  Storage v_;
};

// Splits text into lines: trailing blanks, tabs, CR and LF removed, CR LF and lone CR made
// LF, other white space made one blank, control and format characters removed.
Lines SplitLines(std::string_view text);

// Shortest round-trip digits; exponent form below 1e-4 and from 1e6 ("1e+06").
std::string FloatText(double d);
// Compact unit text: "1h2m3.5s", "1.5ms", "2µs", "0s".
std::string DurationText(std::chrono::nanoseconds d);
// RFC 3339 in the local zone with up to nine fraction digits ("Z" for a zero offset).
std::string TimeText(Time t);
// "YYYYMMDD_HHMMSS.mmm" and the local zone ("+0800", "Z"), the head of a record.
std::string RecordTimeText(Time t);
// Local time as "YYYYMMDD_HHMMSS".
std::string StampText(Time t);

}  // namespace osprey
