/*
 * Builds two singletons on first use, the event relay and, on top of it, the network store, and
 * gives out one cached owner lookup. Networks() calls eventDispatcher() while it constructs the
 * store, so the relay is complete first and is destroyed after the store.
 */
#include "shared/networks.h"

#include <memory>
#include <utility>

#include "atrium/masterkey.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "platform/task/seam.h"
#include "shared/caches.h"

namespace shared {

namespace {

constexpr char kPingTestSeam[] = "VANTOR_TEST_PING_MS";

network::Settings FromConfig() {
  const cfg::config& c = cfg::Get();
  // Without a key the service would refuse every lookup: none is made.
  static const std::unique_ptr<const network::Geocoder> geocoder =
      c.amap_key.empty() || c.amap_addr.empty()
          ? nullptr
          : std::make_unique<const network::Geocoder>(c.amap_addr, c.amap_key);
  network::Settings settings;
  for (const cfg::NetAllocRange& r : c.net_alloc) settings.ranges.push_back({r.Low, r.High});
  settings.ident = c.atrium.Ident;
  settings.keys = atrium::MasterKeys();
  settings.store = c.upload_cfg.Store;
  // The settings carry only a raw pointer, so the geocoder is a function-local static that
  // outlives this call.
  settings.geocoder = geocoder.get();
  settings.deleted = [](const std::string& name) { netOwnerCache().Delete(name); };
  return settings;
}

}  // namespace

nimbus::Dispatcher& eventDispatcher() {
  static nimbus::Dispatcher relay(
      {.ping_interval = platform::SeamWait(kPingTestSeam, nimbus::Dispatcher::kPingInterval)});
  // The comma expression ties Init to the static's one-time initialisation: it runs once, however
  // many threads call.
  static const bool started = (relay.Init(nullptr), true);
  (void)started;
  return relay;
}

const network::OwnerLookup& OwnerLookup() {
  static const network::OwnerLookup lookup = [](const std::string& name) {
    return netOwnerCache().Get(name);
  };
  return lookup;
}

network::Store& Networks() {
  static network::Store store(database::MainDb(), eventDispatcher(), FromConfig());
  return store;
}

}  // namespace shared
