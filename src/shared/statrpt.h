// Network status reports: after a gateway's heartbeat batch is saved, the owner's client
// applications hear the network's online and offline node counts on the owner's channel
// "C:<owner>", at most once every 3 s per network (statRptCache).
//
// The throttle entry is stored before the owner is looked up, so an unknown network is
// also quiet for 3 s. With debug logging on, each report that passes the throttle writes
// "status reporting" to the log file "statrpt". Never raises for an unknown network; safe
// for concurrent use (two calls for one network at the same moment may both report).
#pragma once

#include <cstdint>
#include <string>

#include "nimbus/dispatcher.h"
#include "shared/caches.h"

namespace shared {

// The report on the given caches and relay; now in milliseconds since the epoch.
void updateNetStat(Caches& caches, nimbus::Dispatcher& relay, std::int64_t now,
                   const std::string& network, std::int64_t online, std::int64_t offline);

}  // namespace shared
