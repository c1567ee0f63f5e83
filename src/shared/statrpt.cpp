/*
 * Publishes a network's online and offline counts on its owner's channel, unless an entry in
 * statRptCache shows a recent call for the same network.
 */
#include "shared/statrpt.h"

#include <optional>

#include "osprey/log.h"

namespace shared {

void updateNetStat(Caches& caches, nimbus::Dispatcher& relay, std::int64_t now,
                   const std::string& network, std::int64_t online, std::int64_t offline) {
  if (caches.statRptCache.Get(network)) return;
  caches.statRptCache.Set(network, now);
  const osprey::Debugger dbg = osprey::NewDebugger(osprey::WithBaseName("statrpt"));
  const std::optional<std::uint64_t> owner = caches.netOwnerCache.Get(network);
  // A failed owner load also reads as a miss, so this branch does not prove that the network is
  // unknown.
  if (!owner) {
    dbg("status reporting", "network", network, "error", "无效的网络标识");
    return;
  }
  platform::Json data = platform::Json::object();
  data["network"] = network;
  data["online"] = online;
  data["offline"] = offline;
  data["log:src"] = "statrpt";
  relay.Publish(nullptr, std::move(data), "C:" + std::to_string(*owner), "network", "");
  dbg("status reporting", "network", network);
}

}  // namespace shared
