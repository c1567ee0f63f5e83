// Heartbeats: the batches that "/api/heartbeat" hands to the one heartbeat worker, the
// sorting of a request's property lines into node and device items, and the worker's saving
// of a batch (node rows, telemetry records, "online"/"offline" system-log entries, the
// network status report, device rows).
//
// The hand-over is a Channel of capacity 0 with exactly one reader, so batches are saved one
// after another, and a request waits (on its own handler thread) until the worker has taken
// its batch. A batch's property maps belong to the batch once sent.
//
// Saving raises what the database, the telemetry writer or the central service raise; the
// worker catches it at the end of the batch, logs it and goes on. The save functions belong
// to the worker's thread; SortLines and chans keep no state and are safe anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbus/dispatcher.h"
#include "nimbus/prop.h"
#include "osprey/log.h"
#include "platform/channel/channel.h"
#include "set/set.h"
#include "shared/caches.h"
#include "tabula/tabula.h"

namespace vantor {

// One request's heartbeat.
struct heartQue {
  std::string network;               // "B:" and the number
  std::string remote;                // the caller as the server sees it, host:port
  std::vector<nimbus::Prop> props;   // node items
  std::vector<nimbus::Prop> dprops;  // device items
  bool notify = false;               // no token: a gateway's batch
};

// The debug log of heartbeats ("heartbeats.log"); writes only with debug logging on.
const osprey::Debugger& HeartbeatLog();

// The request's defaults for its lines.
struct LineDefaults {
  std::int64_t nodeid = 0;
  std::int64_t parent = -1;  // below 0: lines keep "_parent" unset
  std::string type;
  std::int64_t received = 0;  // receipt time, Unix milliseconds
};

// Parses each comma-form line and sorts it into q.props ("_type" "node") or q.dprops ("net",
// "usb") with its control keys defaulted; drops lines whose "_nodeid" text is not one of
// nodes (texts compared, so "03" is not node 3), or whose type is none of the three, and
// removes a "_parent" that names no node of nodes ("0" and "-1" always stay). Lines that do
// not parse are dropped. Each step is written to the debug log, with the values of keys
// ending in "_pwd" masked.
void SortLines(const std::vector<std::string>& lines, const LineDefaults& d, const set::Set& nodes,
               heartQue& q);

// The digit runs of text, without repeats, sorted as texts and joined by ",".
std::string chans(std::string_view text);

// What saving needs of the service around it.
struct HeartbeatEnv {
  tabula::DB* db = nullptr;             // transactions, last values, system log
  shared::Caches* caches = nullptr;     // propLockCache, netOwnerCache, statRptCache
  nimbus::Dispatcher* relay = nullptr;  // the status report's relay
  // The master firmware version of an mcu and an app version ("" when unknown); raises
  // when the central service cannot say.
  std::function<std::string(std::string_view mcu, std::string_view app)> masterVer;
  std::function<std::int64_t()> nowMillis;  // null: the system clock
  std::function<std::uint32_t()> random;    // null: a random device
};

// The last stored channel list or firmware version of serial, "" when none.
std::string getLastChannels(tabula::Operator& db, std::string_view serial);
std::string getLastSysVer(tabula::Operator& db, std::string_view serial);

// Saves the node items of q in one transaction; raises (after rolling back) on failure.
void saveNodeHeartbeat(const heartQue& q, const HeartbeatEnv& env);
// Saves the device items of q in a second transaction; raises (after rolling back).
void saveDeviceHeartbeat(const heartQue& q, const HeartbeatEnv& env);
// Both, as the worker does for each batch: a failure is logged, not raised, and a failed node
// save skips the devices.
void saveHeartbeat(const heartQue& q, const HeartbeatEnv& env);

// The worker: takes batches from queue and saves them until the stop or the queue's close.
// The environment is asked for at each batch, so the task may start before the database
// can be opened.
class HeartbeatWorker {
 public:
  using Env = std::function<HeartbeatEnv()>;
  HeartbeatWorker(platform::Channel<heartQue>& queue, Env env);
  HeartbeatWorker(const HeartbeatWorker&) = delete;
  HeartbeatWorker& operator=(const HeartbeatWorker&) = delete;

 private:
  std::jthread task_;
};

// The process's heartbeat queue.
platform::Channel<heartQue>& heartQueue();
// Starts the process's worker on heartQueue(), the shared pool, caches and relay and the
// central service; once, whatever the number of calls.
void StartHeartbeatWorker();

}  // namespace vantor
