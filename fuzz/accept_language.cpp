// Accept-Language values, parsed and matched against the registered languages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tiller/lang.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool init = (tiller::InitLanguages(), true);
  (void)init;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tiller::ParseAcceptLanguage(text);
  (void)tiller::MatchLanguage(text);
  return 0;
}
