// The printer's own pieces, shared by its translation units (verbs and flags, quoting,
// floats, catalogues). Not for use outside base/printf.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/printf/printf.h"
#include "base/text/utf8.h"

namespace platform::printf_internal {

using text::AppendUtf8;
using text::DecodeRune;
using text::kMaxRune;
using text::kRuneError;

inline constexpr const char* kLowerHex = "0123456789abcdefx";
inline constexpr const char* kUpperHex = "0123456789ABCDEFX";

// ---- quoting (quote.cpp) ----

// The runes of s as Go's utf8.DecodeRuneInString reads them.
int RuneCount(std::string_view s);
bool ValidRune(char32_t r);
// Go's unicode.IsPrint.
bool IsPrint(char32_t r);
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only);
// Go's strconv.Quote (QuoteToASCII with ascii_only).
std::string Quote(std::string_view s, bool ascii_only);
std::string QuoteRune(char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

// ---- verbs and flags (printf.cpp, floats in float.cpp) ----

// A value while it prints: a top-level argument or an element inside a JSON container.
enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kJson };

struct Item {
  Kind kind = Kind::kNil;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  int float_size = 64;
  std::string_view s;
  const Json* j = nullptr;
  std::string_view type = "<nil>";
  bool named = false;
};

Item ItemOf(const Arg& a);

Item ItemOf(const Json& j);

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;  // "%+v": plus moved here, as in Go
  bool sharp_v = false;
  int wid = 0;
  int prec = 0;
};

inline bool TooLarge(long long x) { return x > 1000000 || x < -1000000; }

// Go's parsenum: a decimal number at s[start:end].
struct Num {
  int num;
  bool is_num;
  std::size_t next;
};

Num ParseNum(std::string_view s, std::size_t start, std::size_t end);

class Pp {
 public:
  explicit Pp(std::string& out) : buf_(out) {}

  void DoPrintf(std::string_view format, std::span<const Arg> a);
  void PrintArg(const Item& it, char32_t verb);

 private:
  void WritePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    const int width = f_.wid - RuneCount(s);
    if (!f_.minus) {
      WritePadding(width);
      buf_ += s;
    } else {
      buf_ += s;
      WritePadding(width);
    }
  }
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    for (std::size_t i = 0; i < s.size(); --n) {
      if (n <= 0) return s.substr(0, i);
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
    }
    return s;
  }
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtBool(const Item& it, char32_t verb);
  void FmtInteger(const Item& it, std::uint64_t u, bool is_signed, char32_t verb);
  void IntegerCore(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtUnicode(std::uint64_t u);
  void FmtFloat(const Item& it, char32_t verb);
  void FloatCore(double v, int size, char verb, int prec);
  void FmtString(const Item& it, std::string_view s, char32_t verb);
  void PrintJson(const Item& it, char32_t verb);
  void PrintElement(const Json& j, char32_t verb);
  void BadVerb(const Item& it, char32_t verb);
  void BadArgNum(char32_t verb) {
    buf_ += "%!";
    AppendUtf8(buf_, verb);
    buf_ += "(BADINDEX)";
  }
  void MissingArg(char32_t verb) {
    buf_ += "%!";
    AppendUtf8(buf_, verb);
    buf_ += "(MISSING)";
  }
  struct Index {
    std::size_t arg_num;
    std::size_t next;
    bool found;
  };
  Index ArgNumber(std::size_t arg_num, std::string_view format, std::size_t i,
                  std::size_t num_args);
  struct IntArg {
    int num;
    bool ok;
    std::size_t next;
  };
  static IntArg IntFromArg(std::span<const Arg> a, std::size_t arg_num);

  std::string& buf_;
  Flags f_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

// ---- floats (float.cpp) ----

// The shortest digits that read back as v (of its own size), as strconv's 'g' with -1.
void AppendShortest(std::string& out, double v, int size);

}  // namespace platform::printf_internal
