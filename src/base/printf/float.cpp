// Floating-point verbs: %v, %g, %e and %f as Go's strconv lays them out.
#include <charconv>
#include <cmath>

#include "base/printf/internal.h"

namespace platform::printf_internal {

void Pp::FmtFloat(const Item& it, char32_t verb) {
  switch (verb) {
    case 'v':
      FloatCore(it.d, it.float_size, 'g', -1);
      break;
    case 'g':
    case 'G':
      FloatCore(it.d, it.float_size, static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'F':
      FloatCore(it.d, it.float_size, 'f', 6);
      break;
    case 'e':
    case 'E':
      FloatCore(it.d, it.float_size, static_cast<char>(verb), 6);
      break;
    default:
      BadVerb(it, verb);
  }
}

// The shortest digits that read back as v (of its own size), laid out as strconv's 'g' with
// precision -1 does: the exponent form when the exponent is below -4 or at least 6.
void AppendShortest(std::string& out, double v, int size) {
  if (v == 0) {
    out.push_back('0');
    return;
  }
  char tmp[64];
  const auto r = size == 32
                     ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v),
                                     std::chars_format::scientific)
                     : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  const std::string_view sci(tmp, static_cast<std::size_t>(r.ptr - tmp));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

void Pp::FloatCore(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    num.push_back(std::signbit(v) ? '-' : '+');
    const double a = std::fabs(v);
    if (prec < 0) {
      AppendShortest(num, a, size);
    } else {
      // For an explicit precision, C's %e/%f/%g rules are strconv's (correctly rounded,
      // trailing zeros of %g dropped, two-digit exponents at least).
      // Digits of %f can run to 309 before the point; %e and %g need less.
      char small[512];
      std::string large;
      const std::size_t cap = static_cast<std::size_t>(prec) + 400;
      char* tmp = small;
      if (cap > sizeof small) {
        large.resize(cap);
        tmp = large.data();
      }
      const std::chars_format cf = verb == 'f'                    ? std::chars_format::fixed
                                   : (verb == 'e' || verb == 'E') ? std::chars_format::scientific
                                                                  : std::chars_format::general;
      const int p = (cf == std::chars_format::general && prec == 0) ? 1 : prec;
      const auto r = std::to_chars(tmp, tmp + std::max(cap, sizeof small), a, cf, p);
      num.append(tmp, r.ptr);
    }
    if (verb == 'E' || verb == 'G') {
      for (char& c : num) {
        if (c == 'e') c = 'E';
      }
    }
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool zero = f_.zero;
    f_.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    Pad(s);
    f_.zero = zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

}  // namespace platform::printf_internal
