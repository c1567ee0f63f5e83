// The process's event relay and network store, and the owner lookup that the network checks
// use (the owner cache).
//
// eventDispatcher() is made at its first call (program initialisation makes it) with a
// pass-through filter and its keep-alive task; the WebSocket endpoint installs its own filter
// with SetFilter. Networks() is made at its first call from the loaded configuration, the
// database handle and the relay, so it must not be called before the configuration is
// loaded (service start makes it). Both live as long as the process and are safe for
// concurrent use. Networks() raises when the database handle cannot be opened.
#pragma once

#include "network/network.h"
#include "nimbus/dispatcher.h"

namespace shared {

nimbus::Dispatcher& eventDispatcher();

// The network store: ranges, ident and upload store of the configuration, the master keys,
// the geocoder when `amap_key` and `amap_addr` are set; a committed deletion evicts the
// owner-cache entry.
network::Store& Networks();

// Owners through netOwnerCache (loaded from table network on a miss).
const network::OwnerLookup& OwnerLookup();

}  // namespace shared
