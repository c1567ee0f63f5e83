/*
 * Binds the node store's hooks to the process-wide caches; each hook looks its cache up only when
 * called, so building the environment reads none of them.
 */
#include "vantor/node_env.h"

#include <functional>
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
  env.lockProps = [](const std::string& serial, const set::Set& keys,
                     std::chrono::seconds life) -> std::function<void()> {
    // The returned undo function may outlive the caller's keys, so it holds this copy, the same
    // object that went into the cache.
    auto ours = std::make_shared<const set::Set>(keys);
    auto replaced = shared::propLockCache().Exchange(serial, ours, life);
    return [serial, ours = std::move(ours), replaced = std::move(replaced)] {
      (void)shared::propLockCache().Restore(serial, ours, replaced);
    };
  };
  env.evictNetNodes = EvictNetNodes;
  env.users = [](std::int64_t uid) -> std::optional<shared::UserInfo> {
    // A missing entry and an entry with an empty value both come back as nullopt.
    if (const auto hit = shared::userInfoCache().Get(uid); hit && *hit) return **hit;
    return std::nullopt;
  };
  return env;
}

void EvictNetNodes(const std::string& network) { shared::netNodesCache().Delete(network); }

}  // namespace vantor
