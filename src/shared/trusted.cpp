#include "shared/trusted.h"

#include "cfg/cfg.h"

namespace shared {

std::shared_ptr<const tiller::NetRange> TrustedRange() {
  static const std::shared_ptr<const tiller::NetRange> range =
      tiller::NetRangeFunc([] { return cfg::SafeNets(); });
  return range;
}

}  // namespace shared
