/*
 * Checks how telemetry reports reach the database and how old raw log files are removed. The first
 * fixture stores reports through StoreEntry directly and then through a Queue that a Committer
 * empties, and reads the telemetry table back to see which entries survived. The second builds a
 * tree of serial directories with chosen modification times and runs cleanRawLogs on it, once
 * directly and once as a periodic task on a test clock. Each fixture prepares its own tables or
 * directory before a test.
 */
#include "vantor/api_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"

namespace vantor::api_telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using telemetry::Rec;
using telemetry::Recs;

class CommitterTest : public support::DbTest {
 protected:
  // The base may skip the test, and a skip ends only the base's own SetUp, so IsSkipped is asked
  // before db() is used. pool_ is a second handle on the same address: the code under test writes
  // through it while Rows reads through db().
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/telemetry.sql") db().Exec(f.text);
    }
    pool_ = support::OpenDb(address());
    reports_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(reports_);
  }
  void TearDown() override {
    // The log writer outlives a single test, so it is reset before the fixture lets go of
    // reports_. pool_ is released before the base's own TearDown runs.
    gavel::SetLogWriter(nullptr);
    pool_.reset();
    support::DbTest::TearDown();
  }

  static Rec Number(std::string sn, std::string key, telemetry::Value v) {
    return Rec{std::move(v), std::move(sn), "ap", std::move(key), "F", "", 100, 0};
  }
  // A report of three records whose middle one is refused when bad (20 digits).
  static Recs Report(const std::string& sn, bool bad) {
    // The conditional turns 5 into a uint64_t as well, so good and bad reports differ in the value
    // alone. With the refused record in the middle, a partial store would show in Rows as net_id
    // or tx_count.
    return {Number(sn, "net_id", std::uint32_t{7}),
            Number(sn, "rx_count", bad ? std::uint64_t{18446744073709551615ULL} : 5),
            Number(sn, "tx_count", std::uint64_t{6})};
  }
  // GROUP_CONCAT over no rows gives NULL, which IFNULL turns into the empty text the tests compare
  // with.
  std::string Rows() {
    return db()
        .Scalar("SELECT IFNULL(GROUP_CONCAT(CONCAT(sn,':',prop) ORDER BY id), '') FROM telemetry")
        .value_or("");
  }

  std::unique_ptr<tabula::DB> pool_;
  std::shared_ptr<support::ReportCapture> reports_;
};

// A true result of StoreEntry means failure.
TEST_F(CommitterTest, EntryIsStoredWholeOrNotAtAll) {
  EXPECT_TRUE(StoreEntry(*pool_, Report("BAD", true)));
  EXPECT_EQ(Rows(), "");
  EXPECT_TRUE(reports_->Contains("Out of range value")) << reports_->Text();
  EXPECT_FALSE(StoreEntry(*pool_, Report("OK", false)));
  EXPECT_EQ(Rows(), "OK:net_id,OK:rx_count,OK:tx_count");
}

// Entries are stored in queue order; a refused one and one whose pool cannot be had are
// dropped and the committer goes on with the next.
TEST_F(CommitterTest, CommitterGoesOnAfterARefusedEntryAndAnUnreachableDatabase) {
  Queue queue(kQueueEntries);
  std::atomic<int> asks{0};
  // Called once for each entry taken from the queue, so ask 2 belongs to LOST. The count is atomic
  // because the committer works while the test's own thread goes on.
  Committer committer(queue, [&]() -> tabula::DB& {
    if (++asks == 2) throw std::runtime_error("no database");
    return *pool_;
  });
  committer.Start();
  ASSERT_TRUE(queue.Send(Report("A", false)));
  ASSERT_TRUE(queue.Send(Report("LOST", false)));
  ASSERT_TRUE(queue.Send(Report("BAD", true)));
  ASSERT_TRUE(queue.Send(Report("B", false)));
  // B is the last entry and tx_count its last record, so their appearance means the queue has been
  // worked through. After 60 s the loop gives up and the comparison below shows what is missing.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (Rows().find("B:tx_count") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  committer.Stop();
  EXPECT_EQ(Rows(), "A:net_id,A:rx_count,A:tx_count,B:net_id,B:rx_count,B:tx_count");
  EXPECT_EQ(asks.load(), 4);
  EXPECT_TRUE(reports_->Contains("no database")) << reports_->Text();
}

class RawLogJanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and the fixture's tests out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("vantor-rawlog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "wbl2c");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file (or, when dir, a directory holding one file) modified age before now_.
  fs::path Make(const fs::path& rel, std::chrono::system_clock::duration age, bool dir = false) {
    const fs::path p = dir_ / "wbl2c" / rel;
    fs::create_directories(p.parent_path());
    if (dir) {
      fs::create_directories(p);
      std::ofstream(p / "inner.log") << "- x\n";
    } else {
      std::ofstream(p) << "- x\n";
    }
    // Set last, since writing the file, or adding inner.log to a directory, renews the time.
    // from_sys converts because file_clock may count from another epoch.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now_ - age));
    return p;
  }

  const std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 31} + 10h;
  fs::path dir_;
};

// With now_ at 10:00 on 31 March the limit is 10:00 on 24 March: old lies one minute before it and
// goes, edge lies exactly on it and stays.
TEST_F(RawLogJanitorTest, PassRemovesFilesOfSerialsOlderThanSevenDays) {
  const auto week = std::chrono::hours(168);
  const fs::path old = Make("SN1/20260323.log", week + 1min);
  const fs::path recent = Make("SN1/20260325.log", std::chrono::days(6));
  const fs::path edge = Make("SN2/20260324.log", week);
  const fs::path loose = Make("20260101.log", week * 10);  // not in a serial's directory
  const fs::path full = Make("SN2/sub", week * 2, true);   // not empty: its removal fails
  const fs::path bare = Make("SN3/empty", week * 2, true);
  fs::remove(bare / "inner.log");
  // Removing inner.log has just renewed the directory's time, so it is set back two weeks again.
  fs::last_write_time(bare, std::chrono::file_clock::from_sys(now_ - week * 2));
  fs::create_directories(dir_ / "wbl2c" / "SN4");  // an empty serial directory

  cleanRawLogs(dir_ / "wbl2c", now_);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(bare));
  // SN3 lost its only entry and SN4 never had one, yet both stay: serial directories themselves
  // are not removed.
  for (const fs::path& p :
       {recent, edge, loose, full, dir_ / "wbl2c" / "SN3", dir_ / "wbl2c" / "SN4"})
    EXPECT_TRUE(fs::exists(p)) << p;

  // A missing directory counts as nothing to do, while a path that is no directory raises an
  // error.
  EXPECT_NO_THROW(cleanRawLogs(dir_ / "none", now_));
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(cleanRawLogs(dir_ / "file", now_), fs::filesystem_error);
}

// The task asks for its directory at its first pass only, and passes with its clock.
TEST_F(RawLogJanitorTest, TaskReadsItsDirectoryAtItsFirstPass) {
  const fs::path old = Make("SN1/a.log", std::chrono::days(8));
  const fs::path young = Make("SN1/b.log", std::chrono::days(7) - 1min);
  std::atomic<int> asks{0};
  platform::TestClock clock(now_);
  const std::unique_ptr<platform::PeriodicTask> janitor = NewRawLogJanitor(
      [&] {
        ++asks;
        return dir_ / "wbl2c";
      },
      clock);
  EXPECT_EQ(janitor->name(), "rawlog-janitor");
  EXPECT_EQ(asks.load(), 0);
  EXPECT_EQ(janitor->RunPass(), 60s);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  // young was one minute short of 7 days; two minutes later it is one minute past them, so the
  // second pass removes it.
  clock.Advance(2min);
  EXPECT_EQ(janitor->RunPass(), 60s);
  EXPECT_FALSE(fs::exists(young));
  EXPECT_EQ(asks.load(), 1);
}

}  // namespace
}  // namespace vantor::api_telemetry
