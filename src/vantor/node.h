// The node store: loading one node, loading filtered pages of nodes, and saving a node,
// which either creates it (a free node number, at most eight nodes and one main node per
// network) or updates its properties under the revision rule, optionally locking the edited
// keys against heartbeats for a while. Every save that writes a row also writes a
// system-log entry ("create" or "update") through the same operator: in the caller's
// transaction it commits or rolls back with the row, and a save never waits for a second
// connection of the pool while its transaction holds one, nor on the central service when
// its environment comes from BeforeSave.
//
// The caches that saving and loading use are handed in as a `NodeEnv`, which the service
// fills from its shared caches. All functions are safe for concurrent use with distinct Node
// records; a Node belongs to the calling task. Refusals are raised as `tiller::Reply`,
// database failures as the SQL helper raises them; a caller's transaction then rolls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbus/l10n.h"
#include "set/set.h"
#include "shared/node.h"
#include "tabula/tabula.h"

namespace vantor {

// What the node store needs of the service around it.
struct NodeEnv {
  // Master firmware versions (fwVerCache); null reads every version as unknown.
  shared::FwVerLookup fwVer;
  // Stores the locked property keys of a serial for the given time, replacing an earlier
  // set (propLockCache), and returns what takes that store back: the earlier set returns as
  // it stood, unless a later store replaced this one meanwhile. Null: locks are not kept.
  std::function<std::function<void()>(const std::string& serial, const set::Set& keys,
                                      std::chrono::seconds life)>
      lockProps;
  // Drops the cached node-number set of a network (netNodesCache). Null: nothing cached.
  std::function<void(const std::string& network)> evictNetNodes;
  // Owner names for the JSON of the nodes that callers answer with (userInfoCache); the
  // store itself does not read it.
  shared::UserInfoLookup users;
};

// The property lock of an update. It is set before the transaction commits, while the
// transaction holds the node's row: the heartbeat worker reads the locks once it holds the
// rows, so it sees the lock of every edit committed before, where a lock set after the commit
// would miss a heartbeat that takes the row in between. It must not outlive an edit that is
// not stored, so it is taken back (the serial's earlier lock comes back) when the PropLock
// ends without Keep, which the caller calls once the transaction has committed. Empty when no
// lock was taken. Move-only; belongs to the task that saved.
class [[nodiscard]] PropLock {
 public:
  PropLock() = default;
  explicit PropLock(std::function<void()> takeBack) : takeBack_(std::move(takeBack)) {}
  PropLock(PropLock&& other) noexcept : takeBack_(std::exchange(other.takeBack_, nullptr)) {}
  // Takes back what this held first.
  PropLock& operator=(PropLock&& other) noexcept;
  PropLock(const PropLock&) = delete;
  PropLock& operator=(const PropLock&) = delete;
  ~PropLock() { TakeBack(); }

  // The edit is stored: the lock stays for its time.
  void Keep() { takeBack_ = nullptr; }

 private:
  // A take-back that fails leaves the lock to its own end.
  void TakeBack() noexcept;

  std::function<void()> takeBack_;
};

// Locks the row of network until tx ends. The writers of a network's nodes that may take
// more than one node row (creations, deletions, bulk edits, heartbeats) and replacements take
// it before any node row, so that they take turns there rather than meet in a deadlock.
void LockNetwork(tabula::Operator& tx, const std::string& network);

// The smallest node number of 1 or more that used does not hold.
std::int64_t FreeNodeNo(std::vector<std::int64_t> used);

// Fills node from the row of its Serial or, when that is empty, of its Network and NodeNo
// (joined with the network's owner, read through rec2Node). Returns false, node unchanged,
// when there is no such row. Raises "unspecified node" without a serial, network or number.
bool Load(shared::Node& node, tabula::Operator& db, const shared::FwVerLookup& fwVer);

// Raises the reply 406 "node_name_exists" when another node of the network bears the
// node's "node_name".
void checkName(const shared::Node& node, tabula::Operator& db, const nimbus::Localizer& loc);

// Creates or updates the node in db (the caller's transaction). Update (the serial exists):
// 403 "not_node_owner" for another owner, 423 "node_locked" for another network, nothing
// at all for a revision not newer than the stored one; 406 for a taken name; then the
// incoming properties (without "node_type") are merged into the stored ones and stored with
// the new revision, and last, with lockSeconds > 0, every incoming key is locked for that
// long, ten years at most (a longer lock is held for ten years, never for ever): the
// returned PropLock, which the caller keeps once db has committed. Create: the
// network's row is locked first, so that concurrent creates in one network take turns; 507
// "node_maxed" at eight nodes, 406 for a taken name, a free number when NodeNo is 0, 400
// without "node_type", 409 "root_node_exists" for a second main node; then the row, and the
// network's node-number set is evicted. On return node holds what was stored (merged
// properties and stored number on update, the allocated number on create). An update stamps
// "sys_ver" through env.fwVer, which must not wait inside the transaction: callers pass the
// environment that BeforeSave made for node.
PropLock Save(shared::Node& node, tabula::Operator& db, std::int64_t lockSeconds,
              const nimbus::Localizer& loc, const NodeEnv& env);

// The environment of a transaction that is about to save nodes: env, with a fwVer that
// answers at once the master versions that Save of each of nodes would stamp, looked up now
// through env.fwVer for the stored rows as db (outside the transaction) reads them. Call it
// before the transaction begins, so that no row lock or pooled connection waits on the
// central service; a node whose versions change in between is stamped "-". Raises database
// failures.
NodeEnv BeforeSave(const NodeEnv& env, tabula::Operator& db, std::span<const shared::Node> nodes);

// The number of nodes matching the set fields of tmpl (Network, Parent when not 0, Serial,
// Owner above 0, each property ("online": true selects networked nodes stored online,
// anything else networked nodes stored offline or without the key), Root above 0, Updated
// above 0: updated later) and, when it is not 0, that page of them (limit <= 0: all),
// newest creation first, each with its device count. Raises database failures.
std::pair<std::int64_t, std::vector<shared::Node>> LoadNodes(tabula::Operator& db,
                                                             std::int64_t limit,
                                                             std::int64_t offset,
                                                             const shared::Node& tmpl,
                                                             const shared::FwVerLookup& fwVer);

}  // namespace vantor
