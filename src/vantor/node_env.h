// The node store's surroundings in the running service: the shared caches, put together in
// one place for every endpoint and worker that saves or answers nodes.
//
// Safe for concurrent use: the caches are; the returned functions hold no state of their own.
#pragma once

#include <string>

#include "vantor/node.h"

namespace vantor {

// The environment on the process's shared caches: fwVerCache, propLockCache, netNodesCache
// and userInfoCache.
NodeEnv SharedNodeEnv();

// Drops the cached node-number set of network. The store evicts while the caller's
// transaction is still open, so a heartbeat that reloads the set before the commit would keep
// the old one for a minute: callers that create nodes in a transaction pass this to the
// transaction's after-commit step as well.
void EvictNetNodes(const std::string& network);

}  // namespace vantor
