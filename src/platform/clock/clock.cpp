#include "platform/clock/clock.h"

#include <cstdio>

namespace platform {
namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// Rounds toward minus infinity, so that instants before the epoch stay in their second.
std::time_t FloorSeconds(Clock::TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::int64_t Clock::NowMs() const { return UnixMs(Now()); }
std::int64_t Clock::NowS() const { return UnixS(Now()); }

const Clock& SystemClock() {
  static const WallClock* const clock = new WallClock;  // never destroyed: tasks outlive main
  return *clock;
}

std::int64_t UnixMs(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t UnixS(Clock::TimePoint t) { return FloorSeconds(t); }
Clock::TimePoint FromUnixMs(std::int64_t ms) {
  return Clock::TimePoint(std::chrono::milliseconds(ms));
}
Clock::TimePoint FromUnixS(std::int64_t s) { return Clock::TimePoint(std::chrono::seconds(s)); }

std::tm LocalTm(Clock::TimePoint t) {
  const std::time_t secs = FloorSeconds(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

Clock::TimePoint FromLocalTm(std::tm tm) {
  tm.tm_isdst = -1;
  return FromUnixS(static_cast<std::int64_t>(std::mktime(&tm)));
}

Clock::TimePoint AddLocal(Clock::TimePoint t, int years, int months, int days) {
  std::tm tm = LocalTm(t);
  tm.tm_year += years;
  tm.tm_mon += months;
  tm.tm_mday += days;
  return FromLocalTm(tm);
}

Clock::TimePoint LocalMidnight(Clock::TimePoint t) {
  std::tm tm = LocalTm(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocalTm(tm);
}

std::string LocalDateTime(Clock::TimePoint t) {
  const std::tm tm = LocalTm(t);
  char buf[64];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LocalDateTimeMs(Clock::TimePoint t) {
  const auto ms = UnixMs(t) - UnixS(t) * 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return LocalDateTime(t) + buf;
}

std::string LocalDate(Clock::TimePoint t) { return LocalDateTime(t).substr(0, 10); }

}  // namespace platform
