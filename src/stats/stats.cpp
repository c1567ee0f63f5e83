/*
 * Moves node serials from the database through two queues to the traffic and disconnect
 * computations. Each pager reads serials page by page into a queue, and that queue's worker takes
 * them out one at a time and runs its computation. A queue keeps a count per serial beside its
 * entries and changes the two under one lock, which is how a repeat from a pager is recognised.
 * Stats ties these tasks to the two cleaners; stopping it leaves unworked serials queued, so a
 * later start goes on with them.
 */
#include "stats/stats.h"

#include <utility>

#include "atrium/client.h"
#include "stats/traffic.h"

namespace stats {

using namespace std::chrono_literals;

bool SerialQueue::Push(std::string_view serial) {
  std::lock_guard guard(lock_);
  auto [it, fresh] = waiting_.try_emplace(std::string(serial), 0);
  if (!fresh && it->second > 0) return false;
  ++it->second;
  items_.Push(serial);
  return true;
}

bool SerialQueue::Unshift(std::string_view serial) {
  std::lock_guard guard(lock_);
  if (items_.Len() >= kMaxWaiting) return false;
  // The count rises even when the serial already waits further back. With one entry in front and
  // one behind it is 2, and Push refuses the serial until both are taken.
  ++waiting_[std::string(serial)];
  items_.Unshift(serial);
  return true;
}

std::optional<std::string> SerialQueue::Get(std::stop_token stop) {
  // The wait runs without lock_. Holding it here would shut out the very Push or Unshift that
  // could end the wait.
  std::optional<std::string> serial = items_.Get(std::move(stop));
  if (!serial) return serial;
  std::lock_guard guard(lock_);
  // Erasing at zero keeps the map from growing with each serial ever queued.
  if (const auto it = waiting_.find(*serial); it != waiting_.end() && --it->second == 0) {
    waiting_.erase(it);
  }
  return serial;
}

std::size_t SerialQueue::Len() const { return items_.Len(); }

SerialQueue& TrafficQueue() {
  static SerialQueue queue;
  return queue;
}

Pager::Pager(std::string name, tabula::DB& db, SerialQueue& queue)
    : db_(db), queue_(queue), task_(std::move(name), 0ms, kNextCycle, [this] { return Page(); }) {}

std::chrono::milliseconds Pager::Page() {
  int read = 0;
  tabula::FetchRow(
      tabula::Query(db_, "SELECT serial FROM node WHERE serial>? ORDER BY serial LIMIT ?", cursor_,
                    kPage),
      [&](const tabula::Record& r) {
        ++read;
        // The cursor moves on even when Push refuses a waiting serial, so a slow worker does not
        // hold up the walk.
        cursor_ = r.Str("serial");
        queue_.Push(cursor_);
        return true;
      });
  // With 250 nodes the pages hold 100, 100 and 50 rows and the third ends the cycle; with exactly
  // 200 an empty third page does.
  if (read == kPage) return kNextPage;
  cursor_.clear();
  return kNextCycle;
}

Worker::Worker(std::string name, SerialQueue& queue, Work work)
    : queue_(queue), work_(std::move(work)), task_(std::move(name), 0ms, 0ms, [this] {
        // The token is fetched in each pass, so passes after a restart see the source that Start
        // has put in place.
        const std::optional<std::string> serial = queue_.Get(stop_.get_token());
        if (!serial) return platform::PeriodicTask::kEnd;
        work_(*serial);
        return platform::PeriodicTask::Duration::zero();
      }) {}

// Destroying a stop source requests no stop, so a pass waiting on an empty queue has to be woken
// here before the members go.
Worker::~Worker() { Stop(); }

void Worker::Start() {
  if (task_.Running()) return;
  // A stop request cannot be withdrawn; with the old source a restarted worker would end at the
  // first empty queue.
  if (stop_.stop_requested()) stop_ = std::stop_source();
  task_.Start();
}

void Worker::Stop() {
  // Must precede the task's stop: a pass may be blocked in Get, and without a new serial only this
  // request wakes it.
  stop_.request_stop();
  task_.Stop();
}

Stats::Stats(tabula::DB& db, SerialQueue& traffic, MasterVersion masterVer,
             const platform::Clock& clock)
    : trafficPager_("stats-trf-page", db, traffic),
      trafficWorker_("stats-trf-work", traffic,
                     [&db](const std::string& serial) {
                       for (const int agg : kWidths) aggNodeTraffic(db, serial, agg);
                     }),
      trafficCleaner_("stats-trf-clean", 0ms, platform::PeriodicTask::Every{kCleanEvery},
                      [&db] { cleanStatsTraffic(db); }),
      disconnectPager_("stats-dis-page", db, disconnect_),
      disconnectWorker_("stats-dis-work", disconnect_,
                        [&db, masterVer = std::move(masterVer)](const std::string& serial) {
                          apDisconnectCount(db, serial, masterVer);
                        }),
      disconnectCleaner_("stats-dis-clean", 0ms, platform::PeriodicTask::Every{kCleanEvery},
                         [&db, &clock] { clearApDisconnectCount(db, clock); }) {}

Stats::~Stats() { Stop(); }

void Stats::Start() {
  trafficWorker_.Start();
  trafficPager_.Task().Start();
  trafficCleaner_.Start();
  disconnectWorker_.Start();
  disconnectPager_.Task().Start();
  disconnectCleaner_.Start();
}

void Stats::Stop() {
  trafficPager_.Task().Stop();
  trafficWorker_.Stop();
  trafficCleaner_.Stop();
  disconnectPager_.Task().Stop();
  disconnectWorker_.Stop();
  disconnectCleaner_.Stop();
}

std::unique_ptr<Stats> Run(tabula::DB& db) {
  auto tasks = std::make_unique<Stats>(
      db, TrafficQueue(),
      [](std::string_view mcu, std::string_view app) { return atrium::GetMasertVer(mcu, app); });
  return tasks;
}

}  // namespace stats
