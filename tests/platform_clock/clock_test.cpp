/*
 * Checks conversions between instants, Unix counts and calendar texts, and then the clock that
 * tests move by hand. The local-time tests build instants from wall time with Local, shift or cut
 * them, and compare the resulting text under a zone held by the fixture. The UTC tests run in that
 * same zone to show that it has no influence. The last test moves one clock from many threads.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/zone.h"

namespace {

using platform::Clock;

// Runs each test under a fixed zone, restoring the process's afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // Switches the zone within a test. Instants made earlier keep their moment, but their local
  // texts follow the new zone.
  static void Use(const char* zone) { support::ScopedZone::Use(zone); }

  static Clock::TimePoint Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return platform::FromLocalTm(tm);
  }

 private:
  // As a member it is constructed before the test body runs and destroyed after it.
  support::ScopedZone zone_{"Asia/Shanghai"};
};

TEST_F(LocalZone, TextsAreLocalWithoutOffset) {
  // 2025-03-31T02:00:00.045Z is 10:00 in UTC+8.
  const Clock::TimePoint t = platform::FromUnixMs(1743386400045);
  EXPECT_EQ(platform::LocalDateTime(t), "2025-03-31 10:00:00");
  EXPECT_EQ(platform::LocalDateTimeMs(t), "2025-03-31 10:00:00.045");
  EXPECT_EQ(platform::LocalDate(t), "2025-03-31");
  // tm_gmtoff holds seconds east of UTC, here 28800.
  EXPECT_EQ(platform::LocalTm(t).tm_gmtoff, 8 * 3600);
}

TEST_F(LocalZone, CalendarArithmeticCarriesDaysOver) {
  const Clock::TimePoint march31 = Local(2025, 3, 31, 10);
  // The offsets apply to calendar fields, and a day the month lacks carries over instead of
  // stopping at its end: 31 February less the 28 days of 2025 leaves 3 March.
  struct Case {
    int years, months, days;
    const char* want;
  } cases[] = {
      {0, -1, 0, "2025-03-03 10:00:00"},  // 31 February 2025 is 3 March
      {0, -2, 0, "2025-01-31 10:00:00"}, {0, 0, -7, "2025-03-24 10:00:00"},
      {-1, 0, 0, "2024-03-31 10:00:00"}, {0, 1, 0, "2025-05-01 10:00:00"},  // 31 April
      {0, 0, 1, "2025-04-01 10:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::LocalDateTime(platform::AddLocal(march31, c.years, c.months, c.days)),
              c.want)
        << c.years << "y " << c.months << "m " << c.days << "d";
  }
  // A leap year carries one day less.
  EXPECT_EQ(platform::LocalDate(platform::AddLocal(Local(2024, 3, 31), 0, -1, 0)), "2024-03-02");
}

TEST_F(LocalZone, MidnightOfTheLocalDay) {
  // Half past midnight here is 16:30 UTC on the 19th, so a midnight taken in UTC would give the
  // wrong day.
  EXPECT_EQ(platform::LocalDateTime(platform::LocalMidnight(Local(2025, 5, 20, 0, 30))),
            "2025-05-20 00:00:00");
  // 23:30 UTC on the 19th is already the 20th in UTC+8.
  EXPECT_EQ(platform::LocalDateTime(platform::LocalMidnight(platform::FromUnixS(1747697400))),
            "2025-05-20 00:00:00");
}

TEST_F(LocalZone, DaylightSavingZoneKeepsTheWallTime) {
  // Must precede Local, which reads the wall time in the zone of the moment.
  Use("Europe/Berlin");
  // Across the switch to summer time (30 March 2025) a day is 23 hours long.
  const Clock::TimePoint before = Local(2025, 3, 29, 12);
  const Clock::TimePoint after = platform::AddLocal(before, 0, 0, 2);
  EXPECT_EQ(platform::LocalDateTime(after), "2025-03-31 12:00:00");
  // One day of 23 hours and one of 24 make 47; adding 48 hours would have ended at 13:00.
  EXPECT_EQ(platform::UnixS(after) - platform::UnixS(before), 47 * 3600);
}

// Texts without a zone stand for UTC whatever the local zone (UTC+8 here).
TEST_F(LocalZone, UtcCalendarTexts) {
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: refused
  };
  // The form is strict: fixed widths, no sign, no spaces around it. A day that does not exist is
  // refused and not carried over as AddLocal does.
  const Case dates[] = {
      {"2025-01-05", 1736035200000},
      {"1970-01-01", 0},
      {"2024-02-29", 1709164800000},
      {"2025-02-29", -1},
      {"2025-1-05", -1},
      {"2025-01-5", -1},
      {"2025-13-01", -1},
      {"2025-00-10", -1},
      {"2025-01-00", -1},
      {"2025-04-31", -1},
      {"2025/01/05", -1},
      {" 2025-01-05", -1},
      {"2025-01-05 ", -1},
      {"+025-01-05", -1},
      {"", -1},
  };
  for (const Case& c : dates) {
    const auto t = platform::ParseUtcDate(c.text);
    // The optional is tested, not the number, because 1970-01-01 is accepted and gives 0. No
    // accepted row lies before 1970, so -1 is free to mean refused.
    EXPECT_EQ(t ? platform::UnixMs(*t) : -1, c.ms) << c.text;
  }
  const Case minutes[] = {
      {"2024-05-20 10:15", 1716200100000},
      {"2024-05-20 23:59", 1716249540000},
      {"2024-05-20 24:00", -1},
      {"2024-05-20 10:60", -1},
      {"2024-05-20T10:15", -1},
      {"2024-05-20 10:15:00", -1},
      {"2024-05-20 1:15", -1},
      {"2024-02-30 10:15", -1},
  };
  for (const Case& c : minutes) {
    const auto t = platform::ParseUtcMinute(c.text);
    EXPECT_EQ(t ? platform::UnixMs(*t) : -1, c.ms) << c.text;
  }
  // Seven days earlier and 59.999 s into the minute: the seconds are cut off, not rounded up to
  // 10:16.
  EXPECT_EQ(platform::UtcMinute(platform::FromUnixMs(1716200100000 - 7 * 86400000LL + 59999)),
            "2024-05-13 10:15");
  EXPECT_EQ(platform::UtcMinute(platform::FromUnixMs(-60000)), "1969-12-31 23:59");
}

TEST(Clock, UnixUnitsRoundDown) {
  EXPECT_EQ(platform::UnixMs(platform::FromUnixMs(-1)), -1);
  // One millisecond before 1970 belongs to second -1; plain integer division would give 0.
  EXPECT_EQ(platform::UnixS(platform::FromUnixMs(-1)), -1);
  EXPECT_EQ(platform::UnixS(platform::FromUnixMs(1999)), 1);
  // The bound lies in November 2023, so a count in seconds by mistake would fall far below it.
  const std::int64_t now = platform::SystemClock().NowMs();
  EXPECT_GT(now, 1700000000000);
  EXPECT_GE(platform::SystemClock().NowS(), now / 1000);
}

// Sub-millisecond times (trace records, log stamps) pass through unrounded.
TEST(TestClock, KeepsTheSystemClocksPrecision) {
  using std::chrono::nanoseconds;
  platform::TestClock clock(platform::FromUnixMs(5) + nanoseconds(7));
  EXPECT_EQ(clock.Now() - platform::FromUnixMs(5), nanoseconds(7));
  clock.Advance(nanoseconds(3));
  EXPECT_EQ(clock.Now() - platform::FromUnixMs(5), nanoseconds(10));
  // Ten nanoseconds past 5 ms still read as 5. SetMs then replaces the whole time, the nanoseconds
  // included.
  EXPECT_EQ(clock.NowMs(), 5);
  clock.SetMs(1);
  EXPECT_EQ(clock.Now(), platform::FromUnixMs(1));
}

TEST(TestClock, MovesOnlyWhenToldAndIsSafeAcrossThreads) {
  platform::TestClock clock(platform::FromUnixS(1000));
  EXPECT_EQ(clock.NowMs(), 1000000);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.NowMs(), 1001500);
  // 1001500 ms is cut to 1001 s.
  EXPECT_EQ(clock.NowS(), 1001);
  clock.SetMs(5);
  EXPECT_EQ(clock.NowMs(), 5);

  // Many movers and readers at once: every advance counts, no read is torn.
  clock.SetMs(0);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(std::chrono::milliseconds(1));
        // Other threads move the clock meanwhile, so a reader can expect no exact value here.
        EXPECT_GE(clock.NowMs(), 0);
      }
    });
  }
  // Clearing joins the threads. 16 threads with 1000 steps of 1 ms make 16000, and a lost update
  // would leave less.
  threads.clear();
  EXPECT_EQ(clock.NowMs(), 16000);
}

}  // namespace
