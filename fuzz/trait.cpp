// Typed node properties: the first byte picks what the rest is. 0: a property definition
// (YAML rows); 1-4: a text read by the value grammar of one type; else "key=value" lines
// for a B-net node's set, read through every accessor and encoded, which must give JSON.
#include "nimbus/trait.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "gavel/gavel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (gavel::SetLogWriter(nullptr), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto [def, err] = nimbus::TraitDef::Load(text);
      if ((def == nullptr) == !err) std::abort();
      if (def) {
        nimbus::Trait t(def);
        for (const auto& [key, getter] : def->keys()) {
          t.prop().Set(std::string(key), "1");
          (void)t.value(key);
        }
        (void)platform::Json::parse(t.Encode());
      } else {
        (void)platform::WriteJson(err->ToJson());
      }
      return 0;
    }
    case 1:
    case 2:
    case 3:
    case 4: {
      const auto type = static_cast<nimbus::TraitType>(data[0] % 6 - 1);
      auto [v, err] = nimbus::TraitExec(type, "key", text);
      (void)v;
      return 0;
    }
    default: {
      nimbus::NetbNodeTrait node;
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        node.prop().Set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
      }
      for (const auto& [key, getter] : nimbus::NetbNodeTrait::Def()->keys()) (void)node.value(key);
      (void)node.NodeType();
      (void)node.Online();
      (void)node.WorkTimeSum();
      (void)platform::Json::parse(node.Encode());
      return 0;
    }
  }
}
