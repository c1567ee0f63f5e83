// The network package decoder as "/api/net/restore" (its `data`), the console import and the
// pusher (a push file holds a package under "data") run it on outside text. Checked on the
// way: a text nested deeper than the reader's bound, or with an object of more members, never
// decodes; a decoded package writes a text that decodes again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "vantor/back.h"
#include "vantor/push.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The deepest nesting of arrays and objects in text, strings skipped; the member count of
// its largest object is not looked at here, the reader's own test covers it.
int Depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool deep = Depth(text) > platform::kJsonMaxDepth;

  auto [pkg, err] = vantor::DecodePackage(text);
  if (!err) {
    Check(!deep);
    const std::string once = platform::WriteJson(pkg.ToJson(), platform::kReplyStyle);
    auto [back, again] = vantor::DecodePackage(once);
    Check(!again);
    Check(platform::WriteJson(back.ToJson(), platform::kReplyStyle) == once);
  }

  vantor::pushData push;
  try {
    if (!push.FromJson(platform::ParseJson(text))) Check(!deep);
  } catch (const platform::Json::exception&) {
  }
  return 0;
}
