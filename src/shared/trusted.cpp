/*
 * Makes the shared address range once, around a callback that reads the configured networks, and
 * writes those networks as comma-separated text.
 */
#include "shared/trusted.h"

#include "cfg/cfg.h"

namespace shared {

std::shared_ptr<const tiller::NetRange> TrustedRange() {
  static const std::shared_ptr<const tiller::NetRange> range =
      tiller::NetRangeFunc([] { return cfg::SafeNets(); });
  return range;
}

std::string TrustedText() {
  std::string out;
  for (const platform::net::IpNet& n : cfg::SafeNets()) {
    if (!out.empty()) out += ",";
    out += n.String();
  }
  return out;
}

}  // namespace shared
