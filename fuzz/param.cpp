// The integer and boolean grammar of request parameters, checked against an independent
// reading: an accepted integer prints back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tiller/param/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace param = tiller::param;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::int64_t v = 42;
  if (param::ParseInt(text, v)) {
    if (v != 42) std::abort();  // left unchanged on error
  } else {
    std::int64_t back = 0;
    if (param::ParseInt(std::to_string(v), back) || back != v) std::abort();
  }
  std::int64_t d = 42;
  if (!param::ParseDecimal(text, d)) {
    std::int64_t i = 0;
    // Every plain decimal is a parameter integer too, except a leading 0 (read as octal).
    const std::string_view digits = text.substr(text[0] == '+' || text[0] == '-');
    if (!(digits.size() > 1 && digits[0] == '0') && (param::ParseInt(text, i) || i != d)) {
      std::abort();
    }
  }
  bool b = false;
  (void)param::ParseBool(text, b);
  return 0;
}
