// The heartbeat worker and its saving of a batch: node rows, telemetry records,
// "online"/"offline" system-log entries, the network status report, device rows. The batches
// and the sorting of a request's lines are in heartbeat_lines.h.
//
// The hand-over is a Channel of capacity 0 with exactly one reader, so batches are saved one
// after another, and a request waits (on its own handler thread) until the worker has taken
// its batch. A batch's property maps belong to the batch once sent.
//
// A node batch is saved in steps: the version look-ups of the central service are all
// answered before its transaction begins (the nodes and their last values are read meanwhile,
// without a lock), and the items are merged into the rows as read, without the keys that the
// node API locked. The transaction writes the records and then the rows, each row only if it
// still holds what was read of it (serial, time and set), in a few statements whatever the
// batch's size (all records in one upsert, all node rows in one update). When a row had
// changed, or a lock of the node API came meanwhile, or an item writes no row, the batch goes
// under the locks instead: the network's row and then its nodes' rows are read as they stand
// (the order the node API's writers take them in), the items merged into them and written
// back, so that no edit committed meanwhile is written over. The "online"/"offline" entries
// and the status report follow the commit, so the transaction never waits on another service
// or a second connection, and a rolled-back batch leaves no entry. A deadlock runs the
// transaction again. When the database refuses a value that the batch writes (told by the
// error's number; a failure of the server or the connection ends the batch), the items go
// again one after another in one transaction under the rows' locks, each behind a savepoint:
// a refused one is dropped with a log record, and the others leave what the batch would have
// left. Saving raises every failure but such a refusal; the worker catches it at the end of
// the batch, logs it and goes on. The save functions belong to the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbus/dispatcher.h"
#include "nimbus/prop.h"
#include "osprey/log.h"
#include "platform/channel/channel.h"
#include "platform/task/worker.h"
#include "set/set.h"
#include "shared/caches.h"
#include "tabula/tabula.h"
#include "telemetry/rec.h"
#include "vantor/heartbeat_lines.h"

namespace vantor {

// The look-up threads "hb-version": a batch's version look-ups run side by side on them while
// the worker loads the batch's nodes. Built stopped; the heartbeat worker owns them and starts
// and stops them with itself, after the worker, so no batch waits for a stopped look-up. Run
// is safe from any thread; a look-up still queued when they go is dropped (its future
// raises).
class VersionLookups {
 public:
  VersionLookups();
  VersionLookups(const VersionLookups&) = delete;
  VersionLookups& operator=(const VersionLookups&) = delete;

  void Start();
  void Stop();
  // Queues lookup, waiting while kQueued look-ups wait already.
  void Run(std::packaged_task<std::string()> lookup);

  static constexpr int kThreads = 8;
  static constexpr std::size_t kQueued = 1024;

 private:
  platform::Channel<std::packaged_task<std::string()>> jobs_{kQueued};
  std::vector<std::unique_ptr<platform::Worker>> threads_;
};

// What saving needs of the service around it.
struct HeartbeatEnv {
  tabula::DB* db = nullptr;             // transactions, last values, system log
  shared::Caches* caches = nullptr;     // propLockCache, netOwnerCache, statRptCache
  nimbus::Dispatcher* relay = nullptr;  // the status report's relay
  // The master firmware version of an mcu and an app version ("" when unknown); raises
  // when the central service cannot say. Called from look-up threads, several at once: a
  // batch asks for all its items' versions before its transaction begins.
  std::function<std::string(std::string_view mcu, std::string_view app)> masterVer;
  VersionLookups* lookups = nullptr;  // null: each look-up runs on the batch's thread, in turn
  std::function<std::int64_t()> nowMillis;  // null: the system clock
  std::function<std::uint32_t()> random;    // null: a random device
};

// The last stored channel list or firmware version of serial, "" when none.
std::string getLastChannels(tabula::Operator& db, std::string_view serial);
std::string getLastSysVer(tabula::Operator& db, std::string_view serial);

// What one node item writes: its telemetry records and, when the item is newer than the
// stored row, the node's row.
struct nodeItemWrite {
  std::int64_t number = 0;  // the node
  telemetry::Recs recs;
  bool row = false;
  std::int64_t beat = 0;
  std::string props;
  std::int64_t parent = -1;  // below -1: the stored parent stays
};

// The writes of q's node items in the batch's order, worked out from the stored nodes as db
// reads them (each statement on its own) and the version look-ups; writes nothing. Raises what
// the database or a look-up raises.
std::vector<nodeItemWrite> planNodeItems(const heartQue& q, const HeartbeatEnv& env);
// Writes items into network on tx as committing each item's records and then updating its
// row, item after item, would leave the tables, in a few statements whatever the batch's
// size; raises at the first refused statement, after which tx must be rolled back.
void writeNodeItems(tabula::Operator& tx, const std::string& network,
                    const std::vector<nodeItemWrite>& items);

// Saves the node items of q in one transaction, or item by item when the database refuses a
// value that the batch writes (a refused item is logged and dropped); raises (after rolling
// back, or before it begins) when a look-up fails, a lock waits too long, the server or the
// connection fails, or anything but the database fails.
void saveNodeHeartbeat(const heartQue& q, const HeartbeatEnv& env);
// Saves the device items of q in a second transaction, in one upsert; raises (after rolling
// back).
void saveDeviceHeartbeat(const heartQue& q, const HeartbeatEnv& env);
// Both, as the worker does for each batch: a failure is logged, not raised, and a failed node
// save skips the devices.
void saveHeartbeat(const heartQue& q, const HeartbeatEnv& env);

// The worker "hb-worker": takes batches from queue and saves them until it is stopped or the
// queue closes. Built stopped; whoever starts it owns it and stops it (the service's task
// list); a stop lets the batch in hand finish. The environment is asked for at each batch, so
// the task may start before the database can be opened.
class HeartbeatWorker {
 public:
  using Env = std::function<HeartbeatEnv()>;
  HeartbeatWorker(platform::Channel<heartQue>& queue, Env env);

  void Start() {
    lookups_.Start();
    worker_.Start();
  }
  void Stop() {
    worker_.Stop();
    lookups_.Stop();
  }

 private:
  VersionLookups lookups_;   // the batches' look-ups
  platform::Worker worker_;  // last: stops before the look-ups it waits for
};

// The process's heartbeat queue.
platform::Channel<heartQue>& heartQueue();
// The process's worker on heartQueue(), the shared pool, caches and relay and the central
// service.
std::unique_ptr<HeartbeatWorker> NewHeartbeatWorker();

}  // namespace vantor
