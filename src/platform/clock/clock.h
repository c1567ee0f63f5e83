// The one clock of the system: wall time for every package that reads the time, the local
// calendar arithmetic built on it, and a clock that tests set by hand.
//
// Code that reads the time takes a `const Clock&` (default `SystemClock()`), so that a test
// drives it with a `TestClock` and never sleeps for real. Wall time, not a monotonic clock:
// what is read here is stored or compared with stored times. Waits between passes of a task
// are real time and belong to `platform::PeriodicTask`.
//
// Thread-safety: every clock here is safe for concurrent use; a TestClock may be moved from
// one thread while others read it. The calendar functions read the process's time zone (TZ)
// and are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  // The wall clock is read inline, without a virtual call, so that a clock may stand on the
  // request path (the Date header, trace records) at the cost of the bare system call.
  TimePoint Now() const { return wall_ ? std::chrono::system_clock::now() : Read(); }
  // Now in whole milliseconds / seconds since the Unix epoch (rounded down).
  std::int64_t NowMs() const;
  std::int64_t NowS() const;

 protected:
  explicit Clock(bool wall = false) : wall_(wall) {}

 private:
  // The time of a clock that is not the wall clock.
  virtual TimePoint Read() const = 0;

  const bool wall_;
};

// The real wall clock; one for the process, never destroyed.
const Clock& SystemClock();

// A clock that stands still until a test moves it, to the system clock's precision. Starts at
// the given time (default: the epoch).
class TestClock final : public Clock {
 public:
  TestClock() = default;
  explicit TestClock(TimePoint start) : ticks_(start.time_since_epoch().count()) {}

  void Set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }
  void SetMs(std::int64_t unix_ms) { Set(TimePoint(std::chrono::milliseconds(unix_ms))); }
  void Advance(TimePoint::duration d) { ticks_.fetch_add(d.count()); }

 private:
  TimePoint Read() const override { return TimePoint(TimePoint::duration(ticks_.load())); }

  std::atomic<TimePoint::rep> ticks_{0};
};

// Milliseconds / seconds since the epoch of t, rounded down.
std::int64_t UnixMs(Clock::TimePoint t);
std::int64_t UnixS(Clock::TimePoint t);
Clock::TimePoint FromUnixMs(std::int64_t ms);
Clock::TimePoint FromUnixS(std::int64_t s);

// ---- Local calendar (the process's time zone) ----

// The broken-down local time of t (tm_gmtoff filled).
std::tm LocalTm(Clock::TimePoint t);
// The point that a local broken-down time names, normalised as mktime does: fields out of
// range carry over (day 31 of a 30-day month is the 1st of the next). tm_isdst is taken as
// "unknown" (-1), so the zone's rule decides. Sub-second precision is lost.
Clock::TimePoint FromLocalTm(std::tm tm);
// t moved by whole calendar years, months and days in local time, with the fields carried
// over as FromLocalTm does (one month before 31 March 2025 is 3 March 2025).
Clock::TimePoint AddLocal(Clock::TimePoint t, int years, int months, int days);
// The start (00:00:00) of t's local day.
Clock::TimePoint LocalMidnight(Clock::TimePoint t);

// "YYYY-MM-DD HH:MM:SS" of t in local time: the form in which date-time values are bound to
// the database.
std::string LocalDateTime(Clock::TimePoint t);
// "YYYY-MM-DD HH:MM:SS.fff" of t in local time.
std::string LocalDateTimeMs(Clock::TimePoint t);
// "YYYY-MM-DD" of t's local day.
std::string LocalDate(Clock::TimePoint t);

// ---- Calendar texts without a zone, read as UTC ----

// The instant of "YYYY-MM-DD" at 00:00:00 UTC: four, two and two digits joined by "-", with a
// month 01 to 12 and a day that the month has; none for any other text.
std::optional<Clock::TimePoint> ParseUtcDate(std::string_view text);
// The instant of "YYYY-MM-DD HH:MM" in UTC: a date as ParseUtcDate takes it, a blank, hours
// 00 to 23 and minutes 00 to 59; none for any other text.
std::optional<Clock::TimePoint> ParseUtcMinute(std::string_view text);
// "YYYY-MM-DD HH:MM" of t in UTC (seconds dropped).
std::string UtcMinute(Clock::TimePoint t);

}  // namespace platform
