/*
 * Checks how old syslog rows are removed, from the date arithmetic up to the scheduled task. The
 * first tests need no database: they compare cutoff dates for chosen days and the local date of
 * one instant under two time zones. The database tests create the syslog table, add rows around
 * the cutoffs, run a pass directly or through the task, and compare what is left in id order. TZ
 * and the log writer are set again after the tests that change them.
 */
#include "schema/janitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "gavel/gavel.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"

namespace schema {
namespace {

using std::chrono::year_month_day;
using namespace std::chrono_literals;

// year_month_day does not reject an impossible day, so callers must pass a real date.
year_month_day Date(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Presence goes back one month and other one year, and a day the target month lacks carries over.
// For 2023-03-31 the month before has 28 days, so day 31 is 3 days past its end and gives
// 2023-03-03. Results are compared as text, so zero padding counts.
TEST(CutoffsTest, CalendarArithmetic) {
  const struct {
    year_month_day today;
    std::string presence, other;
  } cases[] = {
      {Date(2023, 3, 31), "2023-03-03", "2022-03-31"},  // 31 February carries into March
      {Date(2024, 3, 31), "2024-03-02", "2023-03-31"},  // leap year
      {Date(2024, 3, 30), "2024-03-01", "2023-03-30"},
      {Date(2024, 3, 29), "2024-02-29", "2023-03-29"},
      {Date(2023, 3, 29), "2023-03-01", "2022-03-29"},
      {Date(2024, 2, 29), "2024-01-29", "2023-03-01"},  // no 29 February a year back
      {Date(2028, 2, 29), "2028-01-29", "2027-03-01"},
      {Date(2000, 3, 31), "2000-03-02", "1999-03-31"},  // divisible by 400: leap
      {Date(2100, 3, 31), "2100-03-03", "2099-03-31"},  // divisible by 100 only: not leap
      {Date(2024, 1, 15), "2023-12-15", "2023-01-15"},  // across the year
      {Date(2024, 1, 31), "2023-12-31", "2023-01-31"},
      {Date(2023, 5, 31), "2023-05-01", "2022-05-31"},  // 30-day months before
      {Date(2023, 7, 31), "2023-07-01", "2022-07-31"},
      {Date(2023, 8, 31), "2023-07-31", "2022-08-31"},
      {Date(2023, 10, 31), "2023-10-01", "2022-10-31"},
      {Date(2023, 12, 31), "2023-12-01", "2022-12-31"},
      {Date(2024, 3, 1), "2024-02-01", "2023-03-01"},
      {Date(999, 1, 5), "0998-12-05", "0998-01-05"},  // four-digit years
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DateText(c.today));
    const SysLogCutoffs cut = CutoffsFor(c.today);
    EXPECT_EQ(cut.presence, c.presence);
    EXPECT_EQ(cut.other, c.other);
  }
}

// The date is the process's local one, not UTC's.
TEST(CutoffsTest, LocalDateFollowsTheTimeZone) {
  // The value is copied because setenv may invalidate the pointer; afterwards old only tells
  // whether TZ was set.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // 2024-03-31 23:30:00 UTC.
  const auto t = std::chrono::sys_days{Date(2024, 3, 31)} + 23h + 30min;
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalDate(t), Date(2024, 3, 31));
  // POSIX offsets count westward, so the minus sign means east. 23:30 UTC plus eight hours is
  // 07:30 on the next day, which is 1 April.
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(LocalDate(t), Date(2024, 4, 1));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An empty TZ is not the same as an unset one, so a variable that was absent is removed again.
    unsetenv("TZ");
  }
  tzset();
}

using Capture = support::ReportCapture;

class SysLogTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this check the code below
    // would go on without a database.
    if (IsSkipped()) return;
    for (const File& f : Files()) {
      if (f.name == "schema/syslog.sql") db().Exec(f.text);
    }
    pool_ = support::OpenDb(address());
  }

  // The event is quoted here, but created goes in as SQL and must bring its own quotes.
  void Add(std::string_view event, std::string_view created) {
    db().Exec(
        "INSERT INTO syslog (owner,net_id,net_name,node_no,node_name,node_sn,event,created)"
        " VALUES (1,'n','net',1,'node','SN','" +
        std::string(event) + "'," + std::string(created) + ")");
  }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const support::Row& r : db().Query(
             "SELECT event, DATE_FORMAT(created,'%Y-%m-%d %H:%i:%s') FROM syslog ORDER BY id")) {
      out.push_back(*r[0] + " " + *r[1]);
    }
    return out;
  }

  std::unique_ptr<tabula::DB> pool_;
};

// The cutoffs are 2023-03-03 for online, offline and shift, and 2022-03-31 for the rest. The
// comparison is strict: a row at midnight of the cutoff day stays, one a second older goes. The
// delete row is older than the presence cutoff yet stays under the yearly one.
TEST_F(SysLogTest, PassOn31MarchKeepsTheCutoffDays) {
  Add("online", "'2023-03-02 23:59:59'");
  Add("offline", "'2023-03-03 00:00:00'");
  Add("shift", "'2023-01-01 12:00:00'");
  Add("online", "'2023-03-31 08:00:00'");
  Add("delete", "'2023-03-02 00:00:00'");
  Add("config", "'2022-03-30 23:59:59'");
  Add("create", "'2022-03-31 00:00:00'");

  SysLogPass(*pool_, Date(2023, 3, 31));
  EXPECT_EQ(Left(), (std::vector<std::string>{
                        "offline 2023-03-03 00:00:00",
                        "online 2023-03-31 08:00:00",
                        "delete 2023-03-02 00:00:00",
                        "create 2022-03-31 00:00:00",
                    }));
}

// The task: a pass on its clock's local date, 13 h apart, a failure reported and the next
// wait kept; its thread starts stopped, is named, and a stop ends its first (one-minute) wait.
TEST_F(SysLogTest, TaskPassesOnItsClockAndSurvivesFailures) {
  Add("online", "'2023-03-01 00:00:00'");
  Add("delete", "'2023-03-01 00:00:00'");
  Add("shift", "'2023-03-30 00:00:00'");
  // Noon UTC is still 31 March in zones less than twelve hours ahead. On 1 April the presence
  // cutoff would be 2023-03-01, and the online row of that midnight would stay.
  platform::TestClock clock(std::chrono::sys_days{Date(2023, 3, 31)} + 12h);
  const std::unique_ptr<platform::PeriodicTask> janitor = NewSysLogJanitor(*pool_, clock);
  EXPECT_EQ(janitor->name(), "syslog-janitor");
  EXPECT_FALSE(janitor->Running());
  EXPECT_EQ(janitor->RunPass(), 13h);
  const std::vector<std::string> left = Left();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with("delete "));
  EXPECT_TRUE(left[1].starts_with("shift "));

  // Without its table the next DELETE must fail, yet RunPass has to return the usual wait and
  // leave the error in the log.
  db().Exec("DROP TABLE syslog");
  auto capture = std::make_shared<Capture>();
  gavel::SetLogWriter(capture);
  EXPECT_EQ(janitor->RunPass(), 13h);
  gavel::SetLogWriter(gavel::Stderr());
  EXPECT_NE(capture->Text().find("[tabula] SQL: DELETE FROM syslog WHERE created<? AND event IN "
                                 "('online','offline','shift')"),
            std::string::npos)
      << capture->Text();
  EXPECT_NE(capture->Text().find("doesn't exist"), std::string::npos);

  janitor->Start();
  EXPECT_TRUE(janitor->Running());
  janitor->Stop();
  EXPECT_FALSE(janitor->Running());
}

}  // namespace
}  // namespace schema
