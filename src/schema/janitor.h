// The system-log janitor: keeps table syslog within its retention.
//
// Presence events ("online", "offline", "shift") are kept for one calendar month, every other
// event for one calendar year, both counted in whole local days: a row goes once it was
// created before the midnight that starts the cut-off day. The cut-offs are plain functions
// of the local date so that they can be checked for any day; `SysLogPass` runs one pass and
// raises what the database raises; `NewSysLogJanitor` builds the background task that runs a
// pass 60 s after its start and then every 13 h, each pass guarded so that a failure is
// logged with its stack and only that pass is lost.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"

namespace schema {

// The civil date `months` calendar months after `date` (negative: before), with the day
// carried over into the next month when the target month is shorter (31 March minus one
// month is 3 March, or 2 March in a leap year).
std::chrono::year_month_day AddMonths(std::chrono::year_month_day date, int months);

// "YYYY-MM-DD".
std::string DateText(std::chrono::year_month_day date);

// The local (process time zone) date of a point in time.
std::chrono::year_month_day LocalDate(platform::Clock::TimePoint now);

struct SysLogCutoffs {
  std::string presence;  // one month back: for "online", "offline", "shift"
  std::string other;     // one year back: for every other event
};
SysLogCutoffs CutoffsFor(std::chrono::year_month_day today);

// One pass for the local date `today`: the two deletes, each one statement. Raises on failure
// (after the SQL helper's report).
void SysLogPass(tabula::Operator& db, std::chrono::year_month_day today);

// The janitor task "syslog-janitor", built stopped: its passes read today's date from clock.
// Whoever starts it owns it and stops it (the service's task list); db and clock must
// outlive it.
std::unique_ptr<platform::PeriodicTask> NewSysLogJanitor(
    tabula::DB& db, const platform::Clock& clock = platform::SystemClock());

}  // namespace schema
