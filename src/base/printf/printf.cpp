// The printer follows Go's fmt package closely (the system's texts were written for it):
// the same flag parsing, argument-index rules, padding by runes and in-place error forms.
#include "base/printf/printf.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/printf/internal.h"

namespace platform {

// Unwraps scalars into plain variant values and keeps objects, arrays and byte strings as Json.
// type_ is set alongside, because %T and the in-place error forms print that name. Null sets just
// the name and assigns no value.
Arg::Arg(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      v_ = j.get_ref<const std::string&>();
      type_ = "string";
      break;
    case Json::value_t::number_integer:
      v_ = j.get<std::int64_t>();
      type_ = "int64";
      break;
    case Json::value_t::number_unsigned:
      // The parser reads every non-negative integer as unsigned; keep them signed when
      // they fit so that a number prints and names its type the same either way.
      if (j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        // The check above makes this cast lossless: 9223372036854775807 still becomes int64, while
        // 9223372036854775808 takes the other branch and stays uint64.
        v_ = static_cast<std::int64_t>(j.get<std::uint64_t>());
        type_ = "int64";
      } else {
        v_ = j.get<std::uint64_t>();
        type_ = "uint64";
      }
      break;
    case Json::value_t::number_float:
      v_ = j.get<double>();
      type_ = "float64";
      break;
    case Json::value_t::boolean:
      v_ = j.get<bool>();
      type_ = "bool";
      break;
    case Json::value_t::object:
      v_ = j;
      type_ = "map[string]interface {}";
      break;
    case Json::value_t::array:
      v_ = j;
      type_ = "[]interface {}";
      break;
    case Json::value_t::binary:
      v_ = j;
      type_ = "[]uint8";
      break;
    default:  // null, discarded
      type_ = "<nil>";
      break;
  }
}

// Builds an ordinary text argument, then overrides its type name and sets named_. That mark sends
// PrintArg down the branch that accepts the text verbs alone, so %d yields the error form with
// type_name in it.
Arg Arg::Named(std::string text, std::string type_name) {
  Arg a(std::move(text));
  a.type_ = std::move(type_name);
  a.named_ = true;
  return a;
}

namespace printf_internal {

// Flattens an argument into the form the verbs work on. Texts and JSON are referred to, not
// copied, so the Item must not outlive the argument's value. An alternative that matches none of
// the tests leaves kind at kNil.
Item ItemOf(const Arg& a) {
  Item it;
  it.type = a.TypeName();
  it.named = a.IsNamed();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          it.kind = Kind::kBool;
          it.b = v;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          it.kind = Kind::kInt;
          it.i = v;
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          it.kind = Kind::kUint;
          it.u = v;
        } else if constexpr (std::is_same_v<V, double>) {
          it.kind = Kind::kFloat;
          it.d = v;
          // The variant holds floats as double, so the type name decides how many digits are
          // needed to read the value back. A float32 0.1 prints as "0.1" at size 32, but would
          // print as 0.10000000149011612 at size 64.
          it.float_size = a.TypeName() == "float32" ? 32 : 64;
        } else if constexpr (std::is_same_v<V, std::string>) {
          it.kind = Kind::kString;
          it.s = v;
        } else if constexpr (std::is_same_v<V, Json>) {
          it.kind = Kind::kJson;
          it.j = &v;
        }
      },
      a.value());
  return it;
}

// Does for an element inside a container what Arg's JSON constructor and the other ItemOf do for a
// top-level argument. The type names and the signed/unsigned split must agree with that
// constructor, or the same number would print differently once nested. The Item points into j.
Item ItemOf(const Json& j) {
  Item it;
  switch (j.type()) {
    case Json::value_t::string:
      it.kind = Kind::kString;
      it.s = j.get_ref<const std::string&>();
      it.type = "string";
      break;
    case Json::value_t::number_integer:
      it.kind = Kind::kInt;
      it.i = j.get<std::int64_t>();
      it.type = "int64";
      break;
    case Json::value_t::number_unsigned:
      it.u = j.get<std::uint64_t>();
      if (it.u <= static_cast<std::uint64_t>(INT64_MAX)) {
        it.kind = Kind::kInt;
        it.i = static_cast<std::int64_t>(it.u);
        it.type = "int64";
      } else {
        it.kind = Kind::kUint;
        it.type = "uint64";
      }
      break;
    case Json::value_t::number_float:
      it.kind = Kind::kFloat;
      it.d = j.get<double>();
      it.type = "float64";
      break;
    case Json::value_t::boolean:
      it.kind = Kind::kBool;
      it.b = j.get<bool>();
      it.type = "bool";
      break;
    case Json::value_t::object:
      it.kind = Kind::kJson;
      it.j = &j;
      it.type = "map[string]interface {}";
      break;
    case Json::value_t::array:
      it.kind = Kind::kJson;
      it.j = &j;
      it.type = "[]interface {}";
      break;
    case Json::value_t::binary:
      it.kind = Kind::kJson;
      it.j = &j;
      it.type = "[]uint8";
      break;
    default:
      // Null and discarded values keep the Item defaults, kind kNil and type "<nil>".
      break;
  }
  return it;
}

// Reads digits from start and stops at the first other character, which next then points at. With
// no digit, is_num is false and next stays at start.
Num ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  if (start >= end) return {0, false, end};
  long long n = 0;
  bool is_num = false;
  std::size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before each multiplication, so n stays at or below 10000009 and fits an int. On
    // failure next is end, which makes DoPrintf skip the rest of the format and report a missing
    // verb.
    if (TooLarge(n)) return {0, false, end};
    n = n * 10 + (s[i] - '0');
    is_num = true;
  }
  return {static_cast<int>(n), is_num, i};
}

// Writes the in-place error form: %d with a JSON true gives "%!d(bool=true)". The value is printed
// with 'v', which each kind accepts, so this does not call itself again. The directive's flags
// stay in force, so a width pads the value inside the parentheses.
void Pp::BadVerb(const Item& it, char32_t verb) {
  buf_ += "%!";
  AppendUtf8(buf_, verb);
  buf_.push_back('(');
  if (it.kind == Kind::kNil) {
    buf_ += "<nil>";
  } else {
    buf_ += it.type;
    buf_.push_back('=');
    PrintArg(it, 'v');
  }
  buf_.push_back(')');
}

// Chooses the formatter for one value. The order matters: nil comes first as it has no value to
// format, then %T, which needs just the type name, then named texts, and the kind decides last.
void Pp::PrintArg(const Item& it, char32_t verb) {
  if (it.kind == Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(it, verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(it.type);
    return;
  }
  if (it.named) {
    // Like a Go value with a String method: its text serves the text verbs.
    switch (verb) {
      case 'v':
        // A named text prints bare under "%#v", whereas a plain string goes through FmtString and
        // comes out quoted.
        if (f_.sharp_v) {
          FmtS(it.s);
          return;
        }
        [[fallthrough]];
      case 's':
      case 'x':
      case 'X':
      case 'q':
        FmtString(it, it.s, verb);
        return;
      default:
        BadVerb(it, verb);
        return;
    }
  }
  switch (it.kind) {
    case Kind::kBool:
      FmtBool(it, verb);
      break;
    case Kind::kInt:
      FmtInteger(it, static_cast<std::uint64_t>(it.i), true, verb);
      break;
    case Kind::kUint:
      FmtInteger(it, it.u, false, verb);
      break;
    case Kind::kFloat:
      FmtFloat(it, verb);
      break;
    case Kind::kString:
      FmtString(it, it.s, verb);
      break;
    case Kind::kJson:
      PrintJson(it, verb);
      break;
    case Kind::kNil:
      break;
  }
}

// Pads without truncating, so a precision has no effect here: "%.2t" of true still prints "true".
void Pp::FmtBool(const Item& it, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(it.b ? "true" : "false");
  } else {
    BadVerb(it, verb);
  }
}

// Takes s apart from it because PrintJson passes the bytes of a byte string here, while it still
// supplies the type and value for the error form.
void Pp::FmtString(const Item& it, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's':
      FmtS(s);
      break;
    case 'x':
      FmtSx(s, kLowerHex);
      break;
    case 'X':
      FmtSx(s, kUpperHex);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(it, verb);
  }
}

// Truncates before quoting, so the precision counts runes of the source text and not quotes or
// escapes: "%.2q" of abc gives "ab" in quotes. '#' asks for backquotes where the text allows them,
// and '+' restricts the output to ASCII.
void Pp::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q += s;
    q.push_back('`');
    Pad(q);
    return;
  }
  Pad(Quote(s, f_.plus));
}

// Writes two digits per byte straight into the output, so the total width is worked out beforehand
// to place the padding. Unlike in Truncate, the precision counts bytes here: "%.2x" of abc gives
// 6162.
void Pp::FmtSx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length) {
    length = static_cast<std::size_t>(f_.prec);
  }
  long long width = 2 * static_cast<long long>(length);
  if (width > 0) {
    // With blanks between bytes each byte carries its own 0x, otherwise one 0x leads the whole.
    // For abc, "% #x" gives "0x61 0x62 0x63", 6 * 2 + 2 = 14 characters, and "%#x" gives 0x616263,
    // 6 + 2 = 8.
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += static_cast<long long>(length) - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // With no bytes to show, even the 0x prefix is left out and just the padding remains.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) {
    WritePadding(static_cast<int>(f_.wid - width));
  }
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) {
    WritePadding(static_cast<int>(f_.wid - width));
  }
}

// u carries the bits of a signed value unchanged, and is_signed tells IntegerCore to read the sign
// back from them. The verb picks the base and the digit set.
void Pp::FmtInteger(const Item& it, std::uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        const bool sharp = f_.sharp;
        // DoPrintf moved '#' into sharp_v for %v, so it is switched on here to get the 0x prefix:
        // an unsigned 255 prints as 0xff under "%#v". It is restored afterwards, as the same flags
        // serve the next element of a container.
        f_.sharp = true;
        IntegerCore(u, 16, false, 'v', kLowerHex);
        f_.sharp = sharp;
      } else {
        IntegerCore(u, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd':
      IntegerCore(u, 10, is_signed, verb, kLowerHex);
      break;
    case 'b':
      IntegerCore(u, 2, is_signed, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      IntegerCore(u, 8, is_signed, verb, kLowerHex);
      break;
    case 'x':
      IntegerCore(u, 16, is_signed, verb, kLowerHex);
      break;
    case 'X':
      IntegerCore(u, 16, is_signed, verb, kUpperHex);
      break;
    case 'c': {
      std::string s;
      // Negative numbers arrive as very large unsigned ones, so this one comparison also turns
      // them into the replacement rune.
      AppendUtf8(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
      Pad(s);
      break;
    }
    case 'q':
      Pad(QuoteRune(u > kMaxRune ? kRuneError : static_cast<char32_t>(u), f_.plus));
      break;
    case 'U':
      FmtUnicode(u);
      break;
    default:
      BadVerb(it, verb);
  }
}

// Builds the number from its last digit to its first: digits, then zeros, base prefix and sign.
// This order lets each part go in front of the last without the length being known beforehand.
void Pp::IntegerCore(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Unsigned negation wraps, so the lowest int64 gets its true magnitude, 9223372036854775808,
  // which has no signed form.
  if (negative) u = -u;

  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but the padding.
      const bool zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding is turned into a minimum digit count so that the zeros land after the sign.
    // "%06d" of -42 has prec 6, less one for the sign, so 5 digits: "-00042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  // Right to left into buf, ending at its end.
  // Room for 64 binary digits, "0x"/"0o" and a sign besides the zeros of prec.
  char small[128];
  std::string large;
  const std::size_t cap = static_cast<std::size_t>(std::max(prec, 0)) + 72;
  char* buf = small;
  // The stack buffer serves up to prec 56, as 56 + 72 = 128; from 57 on the heap buffer takes
  // over.
  if (cap > sizeof small) {
    large.resize(cap);
    buf = large.data();
  }
  const std::size_t buf_size = cap <= sizeof small ? sizeof small : cap;
  std::size_t i = buf_size;
  const std::uint64_t b = static_cast<std::uint64_t>(base);
  while (u >= b) {
    buf[--i] = digits[u % b];
    u /= b;
  }
  // The loop leaves u below the base, so the leading digit is written here. That is also how zero
  // gets its one digit.
  buf[--i] = digits[u];
  while (i > 0 && static_cast<std::size_t>(prec) > buf_size - i) buf[--i] = '0';

  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // The octal prefix is a single 0, left out when a zero already leads: 8 prints as "010"
        // and 0 stays "0".
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  // 'O' carries its prefix without needing '#': 8 prints as "0o10".
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding was done as precision above, or is ignored for an explicit precision.
  const bool zero = f_.zero;
  // Cleared so that Pad fills with blanks: "%06.3d" of 7 gives three blanks and "007". It is put
  // back for the values that may follow under the same flags.
  f_.zero = false;
  Pad(std::string_view(buf + i, buf_size - i));
  f_.zero = zero;
}

// Collects the hex digits lowest first, pads them with zeros to at least four and appends them
// reversed: 0x41 is gathered as "14", grows to "1400" and prints as "U+0041". With '#' a printable
// rune follows in quotes, "U+0041 'A'".
void Pp::FmtUnicode(std::uint64_t u) {
  std::string hex;
  for (std::uint64_t v = u;; v >>= 4) {
    hex.push_back(kUpperHex[v & 0xF]);
    if (v < 16) break;
  }
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::string s = "U+";
  s.append(hex.rbegin(), hex.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendUtf8(s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  const bool zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = zero;
}

// Prints a container by applying the verb to each element, with brackets and blanks written
// directly. Flags therefore act per element and not on the whole: "%3d" of [1,2] gives "[  1
// 2]".
void Pp::PrintJson(const Item& it, char32_t verb) {
  const Json& j = *it.j;
  if (j.is_binary()) {
    // A byte string: the text verbs see the bytes, the others each byte as a number.
    const auto& bytes = j.get_binary();
    const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      FmtString(it, s, verb);
      return;
    }
    buf_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) buf_.push_back(' ');
      Item b;
      b.kind = Kind::kUint;
      b.u = bytes[i];
      b.type = "uint8";
      PrintArg(b, verb);
    }
    buf_.push_back(']');
    return;
  }
  if (j.is_object()) {
    // Go prints maps with their keys sorted.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(j.size());
    // Pointers are sorted, so neither keys nor values are copied and the object keeps its own
    // order.
    for (auto m = j.begin(); m != j.end(); ++m) members.emplace_back(&m.key(), &m.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    buf_ += "map[";
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) buf_.push_back(' ');
      first = false;
      Item k;
      k.kind = Kind::kString;
      k.s = *key;
      k.type = "string";
      // Keys get the same verb as the values, so "%d" of an object with a: 1 gives
      // "map[%!d(string=a):1]".
      PrintArg(k, verb);
      buf_.push_back(':');
      PrintElement(*value, verb);
    }
    buf_.push_back(']');
    return;
  }
  buf_.push_back('[');
  bool first = true;
  for (const Json& e : j) {
    if (!first) buf_.push_back(' ');
    first = false;
    PrintElement(e, verb);
  }
  buf_.push_back(']');
}

// Differs from a top-level null, which answers %d with "%!d(<nil>)". The width is ignored as well.
void Pp::PrintElement(const Json& j, char32_t verb) {
  // An element is an interface value in Go: nil prints as "<nil>" whatever the verb.
  if (j.is_null() || j.is_discarded()) {
    buf_ += "<nil>";
    return;
  }
  PrintArg(ItemOf(j), verb);
}

// Reads an optional "[n]" at i and returns the argument to use, the place to read on and whether
// an index was found. Without a bracket, the argument and the place come back unchanged.
Pp::Index Pp::ArgNumber(std::size_t arg_num, std::string_view format, std::size_t i,
                        std::size_t num_args) {
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  // Set even when the index proves bad; it switches off the report of extra arguments at the end
  // of DoPrintf.
  reordered_ = true;
  // Go's parseArgNumber over format[i:]: "[n]" with n counted from 1.
  const std::string_view rest = format.substr(i);
  bool ok = false;
  long long index = 0;
  std::size_t wid = 1;
  if (rest.size() >= 3) {
    for (std::size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        const Num n = ParseNum(rest, 1, k);
        wid = k + 1;
        // The digits must fill the brackets: for "[2x]" ParseNum stops at the x, before k, and the
        // index is refused.
        if (n.is_num && n.next == k) {
          ok = true;
          index = static_cast<long long>(n.num) - 1;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<std::size_t>(index) < num_args) {
    return {static_cast<std::size_t>(index), i + wid, true};
  }
  // A bad index keeps the current argument and skips the brackets, or just the '[' when none
  // closes it. "%[5]d" with two arguments thus reads on to the verb and prints "%!d(BADINDEX)".
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

// Fetches the argument for a '*'. One of the wrong type or beyond a million either way is still
// consumed, with ok false; past the last argument nothing is consumed.
Pp::IntArg Pp::IntFromArg(std::span<const Arg> a, std::size_t arg_num) {
  IntArg r{0, false, arg_num};
  if (arg_num >= a.size()) return r;
  const auto& v = a[arg_num].value();
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (!TooLarge(*i)) r = {static_cast<int>(*i), true, arg_num};
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u <= 1000000) r = {static_cast<int>(*u), true, arg_num};
  }
  r.next = arg_num + 1;
  return r;
}

// Each turn copies the literal text up to the next '%', then reads flags, index, width, precision,
// index and verb in that order. arg_num moves on with each argument used, and a failure is written
// into the output where it occurs instead of ending the call.
void Pp::DoPrintf(std::string_view format, std::span<const Arg> a) {
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (std::size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // An index found here may belong to a '*' width or to the verb; after_index remembers that it
    // has not been used yet.
    Index ix = ArgNumber(arg_num, format, i, a.size());
    arg_num = ix.arg_num;
    i = ix.next;
    after_index = ix.found;

    if (i < end && format[i] == '*') {
      ++i;
      const IntArg w = IntFromArg(a, arg_num);
      f_.wid = w.num;
      f_.wid_present = w.ok;
      arg_num = w.next;
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment: "%*d" with -5 and 42 gives "42"
      // and three blanks.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      const Num n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.wid_present = n.is_num;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ix = ArgNumber(arg_num, format, i, a.size());
      arg_num = ix.arg_num;
      i = ix.next;
      after_index = ix.found;
      if (i < end && format[i] == '*') {
        ++i;
        const IntArg p = IntFromArg(a, arg_num);
        f_.prec = p.num;
        f_.prec_present = p.ok;
        arg_num = p.next;
        // A negative precision from an argument counts as none and is reported like one of the
        // wrong type.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const Num n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.prec_present = true;  // "%.d" means precision 0
        i = n.next;
        if (!n.is_num) f_.prec = 0;
      }
    }

    // After a '*' the verb may have an index of its own: "%[2]*[1]d" with 12 and 5 takes the width
    // 5 from the second argument and prints 12 after three blanks.
    if (!after_index) {
      ix = ArgNumber(arg_num, format, i, a.size());
      arg_num = ix.arg_num;
      i = ix.next;
      after_index = ix.found;
    }

    if (i >= end) {
      // Leaving the loop still reaches the check for extra arguments below.
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    if (verb >= 0x80) {
      const text::Rune d = DecodeRune(format, i);
      verb = d.code;
      size = d.size;
    }
    i += size;

    if (verb == '%') {  // absorbs no argument, ignores width and precision
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      BadArgNum(verb);
    } else if (arg_num >= a.size()) {
      MissingArg(verb);
    } else {
      if (verb == 'v') {
        // For %v these flags change the style of the whole value, so they are moved out of the way
        // of the number verbs: "%+v" of 5 prints "5", not "+5".
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(ItemOf(a[arg_num]), verb);
      // Counting goes on from an explicit index: "%[2]d %d" with 1, 2 and 3 prints "2 3".
      ++arg_num;
    }
  }

  // Extra arguments are reported unless the format addressed them by index.
  if (!reordered_ && arg_num < a.size()) {
    // Drops the last directive's flags, which would otherwise pad or truncate the values listed
    // here.
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      const Item it = ItemOf(a[k]);
      if (it.kind == Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += it.type;
        buf_.push_back('=');
        PrintArg(it, 'v');
      }
    }
    buf_.push_back(')');
  }
}

}  // namespace printf_internal

using printf_internal::ItemOf;
using printf_internal::Pp;

// The reserved size is an estimate to save reallocations; the text can grow past it.
std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Pp(out).DoPrintf(format, args);
  return out;
}

// Doubles each percent sign so that Format prints the text as it was: "50%" becomes "50%%", which
// Format turns back into "50%".
std::string EscapePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// Calls PrintArg directly, with the default flags and no format to parse, so the value comes out
// as a bare %v would print it, a null as "<nil>".
std::string DefaultText(const Arg& arg) {
  std::string out;
  Pp(out).PrintArg(ItemOf(arg), 'v');
  return out;
}

}  // namespace platform
