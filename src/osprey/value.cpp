/*
 * Turns a held attribute value into text fit for a log record. Prepared picks a formatter by the
 * stored alternative, and free-form text (strings, errors, JSON) also goes through SplitLines,
 * which cleans it and decides between one text and a list of lines. Resolved does the same after
 * following references, so a referenced object is read at that call and not when the Value was
 * made. The three time formatters share Split, so they agree on the local zone and on rounding
 * toward the past.
 */
#include "osprey/value.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/text/utf8.h"

namespace osprey {

// An error that tests false leaves the variant at its first alternative, so it later prints as
// "<nil>", not as an empty text.
Value::Value(const gavel::Error& e) {
  if (e) v_ = Stringer{e.Text()};
}

Value Value::LinesOf(Lines lines) {
  Value v;
  v.v_ = std::move(lines);
  return v;
}

std::string Value::ArgText(const platform::Arg& arg) {
  // A named argument holding a string yields that string as it is; every other argument takes the
  // platform's default text.
  if (arg.IsNamed())
    if (const auto* s = std::get_if<std::string>(&arg.value())) return *s;
  return platform::DefaultText(arg);
}

bool Value::operator==(const Value& o) const {
  // Differing kinds are unequal even when they print alike: a signed 1 is not an unsigned 1. This
  // check also keeps the std::get below from throwing.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v_);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, Hex>) {
          return a.v == b.v && a.digits == b.digits;
        } else if constexpr (std::is_same_v<T, Stringer>) {
          return a.text == b.text;
        } else if constexpr (std::is_same_v<T, Ref>) {
          // Compares the shared reader by identity. Copies of one reference are equal, as are two
          // null ones, but two RefTo calls on the same object are not, since each makes its own
          // reader.
          return a.get == b.get;
        } else {
          return a == b;
        }
      },
      v_);
}

namespace {

// A text as preparation leaves it: one line stays a text, several become a list.
Value TextValue(std::string_view text) {
  // SplitLines returns at least one line, so front() is valid even for empty text.
  Lines lines = SplitLines(text);
  if (lines.size() == 1) return Value(std::move(lines.front()));
  return Value::LinesOf(std::move(lines));
}

std::string HexText(std::uint64_t v, int digits) {
  // The digit count is a minimum width: 0xab with 4 digits gives "00ab". Sixteen digits, the most
  // a 64-bit value needs, fit the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return c > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(c));
  }
}

// Letters, marks, numbers, punctuation and symbols (and the ASCII blank).
bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// The local zone offset of t in seconds, and its broken-down local time.
long LocalTime(std::time_t secs, std::tm& tm) {
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

struct Parts {
  std::tm tm;
  long offset;
  std::int64_t nanos;  // within the second, 0..999999999
};

Parts Split(Time t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives secs 0
  // and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) frac += 1000000000, secs -= 1;
  Parts p{};
  p.offset = LocalTime(static_cast<std::time_t>(secs), p.tm);
  p.nanos = frac;
  return p;
}

// Seconds within the offset are dropped. An offset of -12600 gives "-03:30" with the colon and
// "-0330" without it.
std::string ZoneText(long offset, bool colon) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const long a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, a / 3600,
                a / 60 % 60);
  return buf;
}

// Go-style fraction: the last prec digits of v without trailing zeros ("" when all zero),
// and v divided by 10^prec.
std::string Frac(std::uint64_t& v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first non-zero one. With v = 1050
  // and prec 3 the result is ".05" and v becomes 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto d = v % 10;
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

Value Value::Prepared() const {
  return std::visit(
      [this](const auto& a) -> Value {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value("<nil>");
        } else if constexpr (std::is_same_v<T, std::string>) {
          return TextValue(a);
        } else if constexpr (std::is_same_v<T, Lines> || std::is_same_v<T, Bytes> ||
                             std::is_same_v<T, Ref>) {
          return *this;
        } else if constexpr (std::is_same_v<T, bool>) {
          return Value(a ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return Value(std::to_string(a));
        } else if constexpr (std::is_same_v<T, Hex>) {
          return Value(HexText(a.v, a.digits));
        } else if constexpr (std::is_same_v<T, double>) {
          return Value(FloatText(a));
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          std::string im = FloatText(a.imag());
          // The imaginary part needs an explicit sign to separate it from the real one, as in
          // "(1+2i)"; FloatText already signs negative numbers and "+Inf".
          if (im[0] != '-' && im[0] != '+') im.insert(im.begin(), '+');
          return Value("(" + FloatText(a.real()) + im + "i)");
        } else if constexpr (std::is_same_v<T, Time>) {
          return Value(TimeText(a));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return Value(DurationText(a));
        } else if constexpr (std::is_same_v<T, Stringer>) {
          return TextValue(a.text);
        } else {
          static_assert(std::is_same_v<T, platform::Json>);
          return TextValue(platform::WriteJson(a, {-1, false, false}));
        }
      },
      v_);
}

Value Value::Resolved() const {
  if (const Ref* r = std::get_if<Ref>(&v_)) {
    if (!r->get) return Value("<nil>");
    Value target = (*r->get)();
    // Prepared would hand a reference back unchanged, so a reference to a reference is followed
    // here until a plain value is reached.
    if (target.IsRef()) return target.Resolved();
    return target.Prepared();
  }
  return Prepared();
}

Lines SplitLines(std::string_view text) {
  // Trimming first keeps trailing line breaks from producing empty last lines: "a\n\n" gives just
  // "a". Empty lines in the middle stay.
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(text, i);
    const char32_t c = r.code;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;  // CR LF: the LF below stands for both
      continue;
    }
    i += r.size;
    // The order of these tests matters. IsSpace also accepts CR and LF, so line breaks come first;
    // tabs and no-break spaces fail IsPrint, so they must become blanks before it would drop them.
    if (c == '\r' || c == '\n')
      mapped += '\n';
    else if (IsSpace(c))
      mapped += ' ';
    else if (IsPrint(c))
      platform::text::AppendUtf8(mapped, c);
  }
  Lines lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = mapped.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(mapped.substr(start));
      return lines;
    }
    lines.push_back(mapped.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]D[.DDD]e(+|-)XX
  const bool neg = sci[0] == '-';
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0)))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars rejects a leading plus sign, so it is stepped over; a minus is parsed.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  // 1500000 has digits "15" and exponent 6, giving "1.5e+06". Below, 0.00015 (exponent -4) gets
  // three zeros after the point, 1200 is padded from "12", and 12.5 is split after two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative count well defined; its magnitude does
  // not fit a signed 64-bit integer.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      // Frac also divides u down to whole units, so it must run before u is printed.
      const std::string f = Frac(u, 3);
      out = std::to_string(u) + f + "\u00b5s";
    } else {
      const std::string f = Frac(u, 6);
      out = std::to_string(u) + f + "ms";
    }
  } else {
    // For 3723.5 s this leaves u at 3723, which yields "3.5s", then "2m", then "1h". Hours are not
    // folded into days, and zero lower units stay: 90000 s is "25h0m0s".
    const std::string f = Frac(u, 9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string TimeText(Time t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  // The non-zero check guarantees that the trimming loop stops at a digit: 120000000 becomes
  // ".12".
  if (p.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + ZoneText(p.offset, true);
}

// Milliseconds are cut off, not rounded, so 999999999 ns prints ".999" and never carries into the
// seconds.
std::string RecordTimeText(Time t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d.%03lld", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                static_cast<long long>(p.nanos / 1000000));
  return buf + ZoneText(p.offset, false);
}

// Carries neither fraction nor zone, so times within the same second give the same stamp, and
// callers needing unique names must add something.
std::string StampText(Time t) {
  const Parts p = Split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

}  // namespace osprey
