// Glob patterns and subjects: the first input line is the pattern, the first byte picks the
// options, the rest is the subject. A match's spans must lie inside the subject.
#include "sieve/sieve.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view subject = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  std::vector<sieve::Option> options;
  if (flags & 1) options.push_back(sieve::CaseInsensitive);
  if (flags & 2) options.push_back(sieve::Extended);
  auto [m, err] = sieve::Compile(pattern, options);
  if (err) return 0;
  (void)m.String();
  if (m.Match(subject)) {
    const auto n = static_cast<std::ptrdiff_t>(subject.size());
    for (std::size_t i = 0; i < m.Captures(); ++i) {
      const auto [b, e] = m.SpanAt(i);
      if ((b != -1 || e != -1) && !(0 <= b && b <= e && e <= n)) std::abort();
      (void)m.Capture(i);
    }
  }
  // The rebuilt pattern compiles in the extended syntax.
  std::vector<sieve::Option> ext{sieve::Extended};
  if (flags & 1) ext.push_back(sieve::CaseInsensitive);
  if (sieve::Compile(m.String(), ext).second) std::abort();
  return 0;
}
