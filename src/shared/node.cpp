#include "shared/node.h"

namespace shared {

void to_json(platform::Json& j, const nodeCount& c) {
  j = platform::Json::object();
  j["network"] = c.Network;
  j["total"] = c.Total;
  j["online"] = c.Online;
  j["offline"] = c.Offline;
  j["unused"] = c.Unused;
}

}  // namespace shared
