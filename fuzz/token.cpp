// Sealed-token texts as clients send them: opening must never fail other than with an
// error, and a text that opens was sealed under the key (it cannot be forged by chance).
#include "token/token.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static token::Token* issuer = [] {
    auto* t = new token::Token;
    if (t->Init("0123456789abcdef")) std::abort();
    return t;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const token::Opened o = issuer->Inspect(text);
  if (!o.error) std::abort();
  const token::Opened v = issuer->Verify(text, token::Clock::time_point{});
  if (!v.error) std::abort();
  return 0;
}
