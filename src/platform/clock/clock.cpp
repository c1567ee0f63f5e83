/*
 * Converts between instants, Unix counts, local calendar fields and fixed-width texts. Local
 * arithmetic makes a round trip: LocalTm breaks an instant into fields, the caller edits them, and
 * FromLocalTm lets mktime normalise them into an instant again. The UTC functions work on chrono
 * calendar types instead and so do not depend on the process's time zone. Conversions to coarser
 * units round down, which keeps instants before the epoch in the right second, minute and day.
 */
#include "platform/clock/clock.h"

#include <cstdio>

namespace platform {
namespace {

class WallClock final : public Clock {
 public:
  // Passing true makes Now read the system clock directly; Read is defined because the base
  // declares it pure virtual.
  WallClock() : Clock(true) {}

 private:
  TimePoint Read() const override { return std::chrono::system_clock::now(); }
};

// The number that digits of text spell from at for n places; -1 when one is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  // Indexing is unchecked, so callers test the text's length first. Signs and blanks count as
  // non-digits, which leaves -1 free to mean failure.
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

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
  // The fields may carry the flag of another season: after AddLocal moves a January time to July,
  // a kept 0 could shift the result by an hour.
  tm.tm_isdst = -1;
  return FromUnixS(static_cast<std::int64_t>(std::mktime(&tm)));
}

Clock::TimePoint AddLocal(Clock::TimePoint t, int years, int months, int days) {
  std::tm tm = LocalTm(t);
  // Fields may leave their range here: November is month 10, and three months more gives 13, which
  // mktime turns into February of the next year.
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
  // Both counts round down, so the remainder stays within 0 to 999: one millisecond before the
  // epoch gives -1 - (-1 * 1000) = 999.
  const auto ms = UnixMs(t) - UnixS(t) * 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return LocalDateTime(t) + buf;
}

std::string LocalDate(Clock::TimePoint t) { return LocalDateTime(t).substr(0, 10); }

std::optional<Clock::TimePoint> ParseUtcDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int y = Digits(text, 0, 4);
  const int m = Digits(text, 5, 2);
  const int d = Digits(text, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits lets through values such as month 13 or 2025-02-29; this check refuses them before the
  // conversion to days.
  if (!day.ok()) return std::nullopt;
  return Clock::TimePoint(std::chrono::sys_days(day));
}

std::optional<Clock::TimePoint> ParseUtcMinute(std::string_view text) {
  if (text.size() != 16 || text[10] != ' ' || text[13] != ':') return std::nullopt;
  const std::optional<Clock::TimePoint> day = ParseUtcDate(text.substr(0, 10));
  const int h = Digits(text, 11, 2);
  const int mi = Digits(text, 14, 2);
  if (!day || h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
  return *day + std::chrono::hours(h) + std::chrono::minutes(mi);
}

std::string UtcMinute(Clock::TimePoint t) {
  const auto minutes = std::chrono::floor<std::chrono::minutes>(t);
  // At 90 seconds before the epoch, minutes is -2 and days is -1, so the time of day is 1440 - 2 =
  // 1438 minutes, printed as 23:58.
  const auto days = std::chrono::floor<std::chrono::days>(minutes);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{minutes - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

}  // namespace platform
