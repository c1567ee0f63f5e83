// The telemetry janitor: keeps table telemetry compact with three background tasks.
//
// - Run merging (`procNodeStats`): consecutive node_stats rows of one node with the same
//   status from the same network, each starting less than 90 s after the previous row's
//   `updated`, fold into the first row, whose `updated` moves forward. The reference row is
//   compared as it was read, so a long run folds over several passes. The pass goes over the
//   table in chunks, each folded in a short transaction of its own.
// - Expiry (`clearExpired`): rows go by level once `updated` is older than the level's age
//   in local calendar arithmetic (A 1 year, B and C 3 months, D and E 1 month, G 7 days; F
//   and S never).
// - Duplicate removal (`DupSweeper`): of the unrefreshed rows of the AP counters
//   app_reboot, sys_reboot and rpt_failure, a node's repeated values go and the oldest of
//   each repetition stays.
//
// The database is the tasks' only meeting point with the telemetry writers and with each
// other; nothing in the process is locked. Merging and duplicate removal read rows first and
// delete some of them later, while writers may upsert them: in a short read-committed
// transaction they lock the rows they are about to change, skipping any that a writer holds,
// and change only those that still hold what was read, so that no value a writer was told is
// stored goes, and no writer waits long for them or deadlocks with them.
//
// Thread-safety: the pass functions may be called from any thread; a DupSweeper and a
// Janitor belong to one owner thread (their tasks run passes on threads of their own). The
// database handle and the clock must outlive every object here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"

namespace telemetry {

// One node_stats row as run merging reads it.
struct nodeStat {
  tabula::TimePoint Created;  // first receipt of the row
  tabula::TimePoint Updated;  // last refresh of the row
  std::string SN;
  std::string Status;   // val_s: one character per node number
  std::string Session;  // "net:<network>@<receipt time>"
  std::int64_t ID = 0;

  // Fills the fields from a row with the columns id, sn, val_s, session, created and updated;
  // an absent or unreadable column gives the empty text, 0 or the zero time.
  void Assign(const tabula::Record& r);
  // True when row (read after this reference row) continues this row's run: same serial
  // and status byte for byte, the same session up to the first "@", and row.Created less
  // than 90 s after this->Updated (earlier counts as well).
  bool Equal(const nodeStat& row) const;
};

// One pass of run merging. A failure rolls back the chunk it happens in and raises (after the
// SQL helper's report); the chunks before it stay folded.
void procNodeStats(tabula::DB& db);

// The expiry cut-offs at now: each expiring level with the local date-time text
// ('YYYY-MM-DD HH:MM:SS') before which its rows go.
std::vector<std::pair<std::string, std::string>> ExpiryCutoffs(platform::Clock::TimePoint now);

// One pass of expiry: one delete per level on db, outside any transaction, each guarded on
// its own (a failure is reported and the other levels still run). Never raises.
void clearExpired(tabula::DB& db, const platform::Clock& clock = platform::SystemClock());

// Sweeps key ("<source>:<property>") once: of its 1000 newest rows whose created equals
// updated, taken by created, deletes each that repeats the value ("val_n/val_s") last seen
// for its serial, unless a report changed it or the row it repeats meanwhile. Returns the
// number deleted; raises on failure.
std::size_t SweepDuplicates(tabula::DB& db, std::string_view key);

// Duplicate removal: the keys with the end time of their last sweep.
class DupSweeper {
 public:
  static constexpr std::string_view kKeys[] = {"ap:app_reboot", "ap:sys_reboot", "ap:rpt_failure"};

  DupSweeper(tabula::DB& db, const platform::Clock& clock = platform::SystemClock());
  DupSweeper(const DupSweeper&) = delete;
  DupSweeper& operator=(const DupSweeper&) = delete;

  // One cycle: sweeps each key whose last sweep ended 30 s or more ago (every key in the
  // first cycle). A sweep is guarded on its own; failed or not, its end is the key's new
  // last-sweep time. Never raises.
  void Cycle();

 private:
  tabula::DB& db_;
  const platform::Clock& clock_;
  std::map<std::string, platform::Clock::TimePoint, std::less<>> lastSweep_;
};

// The three tasks, built stopped: run merging (first pass after 1 s, then every 60 s),
// expiry (after 60 s, then hourly) and duplicate removal (after 3 s, then cycles 10 s apart).
// Destroying (or Stop) ends them; a pass in progress finishes first.
class Janitor {
 public:
  explicit Janitor(tabula::DB& db, const platform::Clock& clock = platform::SystemClock());
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  void Start();
  void Stop();

  platform::PeriodicTask& Merging() { return merging_; }
  platform::PeriodicTask& Expiry() { return expiry_; }
  platform::PeriodicTask& Duplicates() { return duplicates_; }

 private:
  DupSweeper sweeper_;
  platform::PeriodicTask merging_;
  platform::PeriodicTask expiry_;
  platform::PeriodicTask duplicates_;
};

// Builds the janitor on db and starts its tasks; returns at once. The caller keeps it for
// as long as the tasks should run.
std::unique_ptr<Janitor> StartJanitor(tabula::DB& db,
                                      const platform::Clock& clock = platform::SystemClock());

}  // namespace telemetry
