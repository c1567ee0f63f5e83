// The program's trusted address range: loopback callers and the configured `cidr` networks.
// The gateway-facing endpoints test callers against it.
//
// TrustedRange() is made at its first call (service start makes it) and read afterwards by
// any number of threads; the networks are read from the configuration when first needed.
#pragma once

#include <memory>
#include <string>

#include "tiller/netrange.h"

namespace shared {

std::shared_ptr<const tiller::NetRange> TrustedRange();

// The configured `cidr` networks as "a/n,b/m" for the records of refused callers.
std::string TrustedText();

}  // namespace shared
