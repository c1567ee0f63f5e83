// The statistics tasks: two pagers walk the serials of table node, 100 at a time, and feed a
// traffic queue and a disconnect queue; one worker drains each queue (traffic buckets of
// every width, then the node's disconnect counts); two cleaners age tables stats_traffic and
// stats_status. The queue API puts serials at the front of the process's traffic queue.
//
// A pager queues only serials that do not wait in its queue yet, so a queue never holds more
// than the nodes plus what the queue API added, however far a worker falls behind.
//
// `Stats` owns the six tasks, built stopped (declaring the endpoints starts nothing); `Run`
// builds them for the service. Tests drive single passes instead: Page, RunPass.
// The database handle, the traffic queue and the clock must outlive a Stats. The queues are
// safe for concurrent use; pagers, workers and Stats belong to their owner's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "queue/queue.h"
#include "stats/status.h"
#include "tabula/tabula.h"

namespace stats {

// A worker's queue of serials that counts which serials wait in it.
class SerialQueue {
 public:
  // Entries beyond which Unshift refuses: the pagers never add a waiting serial twice, so
  // only a flood of outside requests can reach it.
  static constexpr std::size_t kMaxWaiting = 100000;

  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Appends serial unless it waits already; true when it was appended.
  bool Push(std::string_view serial);
  // Puts serial before every waiting one, also when it waits already further back; false
  // (nothing queued) while kMaxWaiting entries wait.
  bool Unshift(std::string_view serial);
  // Takes the head, waiting while the queue is empty; nullopt when stop is requested while
  // it is empty.
  std::optional<std::string> Get(std::stop_token stop);
  std::size_t Len() const;

 private:
  mutable std::mutex lock_;  // guards waiting_, and orders the queue's changes with it
  queue::Queue items_;
  std::unordered_map<std::string, std::size_t> waiting_;  // serial -> its entries in items_
};

// The process's traffic queue, made at the first call (service start and the queue API).
SerialQueue& TrafficQueue();

// Walks the serials of table node in pages of kPage after its cursor, queueing each.
class Pager {
 public:
  static constexpr int kPage = 100;
  static constexpr std::chrono::seconds kNextPage{1};
  static constexpr std::chrono::seconds kNextCycle{60};

  // A stopped task named name whose passes are pages; a failed page is followed by the
  // cycle's pause, the cursor kept.
  Pager(std::string name, tabula::DB& db, SerialQueue& queue);
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Reads the next page and queues its serials; returns kNextPage after a full page, else
  // kNextCycle with the cursor back at the start. Raises when the page cannot be read.
  std::chrono::milliseconds Page();
  // The last serial read ("" at the start of a cycle).
  const std::string& Cursor() const { return cursor_; }
  platform::PeriodicTask& Task() { return task_; }

 private:
  tabula::DB& db_;
  SerialQueue& queue_;
  std::string cursor_;
  platform::PeriodicTask task_;  // last: stops before what it uses goes
};

// Takes one serial from its queue per pass and hands it to work, which reports its own
// failures. Stop ends a wait on an empty queue at once.
class Worker {
 public:
  using Work = std::function<void(const std::string& serial)>;

  Worker(std::string name, SerialQueue& queue, Work work);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  void Stop();
  // One pass on the calling thread: waits for a serial and works it. After Stop it takes
  // only a serial that is already there.
  void RunPass() { task_.RunPass(); }

 private:
  SerialQueue& queue_;
  const Work work_;
  std::stop_source stop_;
  platform::PeriodicTask task_;  // last: stops before what it uses goes
};

// The six tasks over one database.
class Stats {
 public:
  static constexpr std::chrono::seconds kCleanEvery{60};

  // traffic is the queue the traffic pager feeds (the process's TrafficQueue() in service);
  // masterVer answers the disconnect counts' version look-ups.
  Stats(tabula::DB& db, SerialQueue& traffic, MasterVersion masterVer,
        const platform::Clock& clock = platform::SystemClock());
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Starts the traffic worker, pager and cleaner, then the disconnect worker, pager and
  // cleaner; the pagers and cleaners run their first pass at once.
  void Start();
  void Stop();

  Pager& TrafficPager() { return trafficPager_; }
  Worker& TrafficWorker() { return trafficWorker_; }
  Pager& DisconnectPager() { return disconnectPager_; }
  Worker& DisconnectWorker() { return disconnectWorker_; }
  SerialQueue& DisconnectQueue() { return disconnect_; }
  platform::PeriodicTask& TrafficCleaner() { return trafficCleaner_; }
  platform::PeriodicTask& DisconnectCleaner() { return disconnectCleaner_; }

 private:
  SerialQueue disconnect_;
  Pager trafficPager_;
  Worker trafficWorker_;
  platform::PeriodicTask trafficCleaner_;
  Pager disconnectPager_;
  Worker disconnectWorker_;
  platform::PeriodicTask disconnectCleaner_;
};

// The service's statistics: the tasks on db, TrafficQueue(), the central service's version
// look-up and the system clock, built stopped for the service's task list to start.
std::unique_ptr<Stats> Run(tabula::DB& db);

}  // namespace stats
