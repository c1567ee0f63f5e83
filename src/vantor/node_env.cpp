#include "vantor/node_env.h"

#include <memory>
#include <optional>

#include "shared/caches.h"

namespace vantor {

NodeEnv SharedNodeEnv() {
  NodeEnv env;
  env.fwVer = [](const std::string& key) -> std::optional<std::string> {
    if (auto hit = shared::fwVerCache().Get(key)) return std::move(*hit);
    return std::nullopt;
  };
  env.lockProps = [](const std::string& serial, const set::Set& keys, std::chrono::seconds life) {
    shared::propLockCache().Set(serial, std::make_shared<const set::Set>(keys), life);
  };
  env.evictNetNodes = EvictNetNodes;
  env.users = [](std::int64_t uid) -> std::optional<shared::UserInfo> {
    if (const auto hit = shared::userInfoCache().Get(uid); hit && *hit) return **hit;
    return std::nullopt;
  };
  return env;
}

void EvictNetNodes(const std::string& network) { shared::netNodesCache().Delete(network); }

}  // namespace vantor
