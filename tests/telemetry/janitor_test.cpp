#include "telemetry/janitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osprey/log.h"
#include "support/db/tabula_db.h"
#include "support/log_capture.h"
#include "telemetry/helpers.h"
#include "telemetry/rec.h"
#include "telemetry/row_writers.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

// 10:00:00 local time of a day.
Clock::TimePoint TenOClock(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 10;
  return platform::FromLocalTm(tm);
}
// 31 March 2025 10:00:00 local time.
Clock::TimePoint Base() { return TenOClock(2025, 3, 31); }
Clock::TimePoint After(double seconds) {
  return Base() + std::chrono::milliseconds(std::llround(seconds * 1000));
}
// The database's text of a datetime(3) value that many seconds after Base().
std::string At(double seconds) { return platform::LocalDateTimeMs(After(seconds)); }
// The same, cut to the second as merging writes it.
std::string AtSecond(double seconds) { return platform::LocalDateTime(After(seconds)) + ".000"; }

// Records of osprey, kept while the object lives.
class Records {
 public:
  Records() : capture_(std::make_shared<support::LogCapture>()) { osprey::Setup(capture_); }
  ~Records() {
    osprey::Debug(false);
    osprey::Setup(nullptr);
  }
  std::string Text() const { return capture_->Text(); }
  std::size_t Count(std::string_view part) const {
    const std::string all = Text();
    std::size_t n = 0;
    for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<support::LogCapture> capture_;
};

// One row written straight into the table.
struct Row {
  std::string prop = "node_stats";
  std::string sn = "SN1";
  std::string session;
  std::string val_s;
  std::string val_n = "0";
  std::string created;
  std::string updated;  // empty: as created
  std::string level = "A";
  std::string src = "ap";

  Row& Prop(std::string v) { return Set(prop, std::move(v)); }
  Row& Sn(std::string v) { return Set(sn, std::move(v)); }
  Row& Session(std::string v) { return Set(session, std::move(v)); }
  Row& ValS(std::string v) { return Set(val_s, std::move(v)); }
  Row& ValN(std::string v) { return Set(val_n, std::move(v)); }
  Row& Created(std::string v) { return Set(created, std::move(v)); }
  Row& Updated(std::string v) { return Set(updated, std::move(v)); }
  Row& Level(std::string v) { return Set(level, std::move(v)); }
  Row& Src(std::string v) { return Set(src, std::move(v)); }

 private:
  Row& Set(std::string& field, std::string v) {
    field = std::move(v);
    return *this;
  }
};

std::string Values(const Row& r) {
  const auto q = [](const std::string& s) { return "'" + s + "'"; };
  return "(" + q(r.sn) + ",0," + q(r.src) + "," + q(r.prop) + "," + q(r.val_s) + "," + r.val_n +
         "," + (r.val_s.empty() ? "0" : "-1") + "," + q(r.level) + "," + q(r.session) + "," +
         q(r.created) + "," + q(r.updated.empty() ? r.created : r.updated) + ")";
}

constexpr char kInsert[] =
    "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, created, "
    "updated) VALUES ";

// Every test runs on its own schema, in a zone eight hours east of UTC without daylight
// saving, so that local calendar texts are fixed.
class JanitorTest : public support::DbTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    telemetry_test::CreateTelemetryTables(db());
    pool_ = support::OpenDb(address());
  }
  void TearDown() override {
    pool_.reset();
    support::DbTest::TearDown();
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Adds r; returns its id.
  std::string Add(const Row& r) {
    db().Exec(kInsert + Values(r));
    return *db().Scalar("SELECT LAST_INSERT_ID()");
  }
  // "id updated" of every row of prop, by id.
  std::vector<std::string> Left(const std::string& prop = "node_stats") {
    return db().Column("SELECT CONCAT(id, ' ', updated) FROM telemetry WHERE prop='" + prop +
                       "' ORDER BY id");
  }
  // Runs pass beside writer, a transaction that holds the rows of its upserts: once the pass
  // is held up (by the writer), or has ended, the writer commits. Returns the pass's failure.
  gavel::Error PassBeside(tabula::Tx& writer, const std::function<void()>& pass) {
    std::atomic<bool> done{false};
    gavel::Error failed;
    std::jthread run([&] {
      failed = gavel::Catch(pass);
      done = true;
    });
    support::Connection watch(address());
    const std::string heldUp = telemetry_test::HeldUpStatements("DATABASE()");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && watch.Scalar(heldUp) == "0") {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the pass neither waits nor ends";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    writer.Commit();
    run.join();
    return failed;
  }
  // Reports of one run of body.
  std::string ReportsOf(const std::function<void()>& body) {
    telemetry_test::Reports reports;
    body();
    return reports->Text();
  }

  std::optional<std::string> savedTz_;
  std::unique_ptr<tabula::DB> pool_;
};

TEST(NodeStatTest, AssignReadsWhatIsThereAndDefaultsTheRest) {
  nodeStat s;
  s.Assign({{"id", "42"},
            {"sn", "SN1"},
            {"val_s", "12------"},
            {"session", "net:1@5"},
            {"created", "2025-03-31T10:00:00.25+08:00"},
            {"updated", "2025-03-31T02:01:00Z"}});
  EXPECT_EQ(s.ID, 42);
  EXPECT_EQ(s.SN, "SN1");
  EXPECT_EQ(s.Status, "12------");
  EXPECT_EQ(s.Session, "net:1@5");
  EXPECT_EQ(s.Updated - s.Created, 59750ms);
  EXPECT_EQ(platform::UnixS(s.Updated), 1743386460);

  s.Assign({{"id", "x"}, {"sn", std::nullopt}, {"created", "yesterday"}});
  EXPECT_EQ(s.ID, 0);
  EXPECT_EQ(s.SN, "");
  EXPECT_EQ(s.Status, "");
  EXPECT_EQ(s.Session, "");
  EXPECT_EQ(s.Created, tabula::TimePoint{});
  EXPECT_EQ(s.Updated, tabula::TimePoint{});
}

// A reference row and one later row: whether the later one folds into the reference.
TEST_F(JanitorTest, MergeFoldsOnlyTheNextReportOfTheSameRun) {
  const struct {
    const char* name;
    const char* sn;
    const char* status;
    const char* session;
    double created;
    double refUpdated;  // the reference row's updated (its created is 0)
    bool merged;
  } cases[] = {
      {"89.9 s later", "SN1", "12------", "net:1@200", 89.9, 0, true},
      {"90.0 s later", "SN1", "12------", "net:1@200", 90.0, 0, false},
      {"another network", "SN1", "12------", "net:2@200", 30, 0, false},
      {"a network whose number starts alike", "SN1", "12------", "net:10@200", 30, 0, false},
      {"the same network without a receipt time", "SN1", "12------", "net:1", 30, 0, true},
      {"another node", "SN2", "12------", "net:1@200", 30, 0, false},
      {"the serial in other letters", "sn1", "12------", "net:1@200", 30, 0, false},
      {"another status", "SN1", "1-------", "net:1@200", 30, 0, false},
      {"created before the reference's updated", "SN1", "12------", "net:1@200", 50, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("DELETE FROM telemetry");
    const double later = std::max(c.created, c.refUpdated) + 5.4;
    const std::string ref =
        Add(Row().Session("net:1@100").ValS("12------").Created(At(0)).Updated(At(c.refUpdated)));
    const std::string next = Add(
        Row().Sn(c.sn).Session(c.session).ValS(c.status).Created(At(c.created)).Updated(At(later)));
    procNodeStats(*pool_);
    if (c.merged) {
      EXPECT_EQ(Left(), std::vector<std::string>{ref + " " + AtSecond(later)});
    } else {
      EXPECT_EQ(Left(),
                (std::vector<std::string>{ref + " " + At(c.refUpdated), next + " " + At(later)}));
    }
  }
}

// The reference keeps the updated it was read with, so a run of six reports a minute apart
// takes three passes.
TEST_F(JanitorTest, MergeFoldsALongRunOverSeveralPasses) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(Add(
        Row().Session("net:1@" + std::to_string(i)).ValS("1-3-----").Created(At(60 * i + 0.25))));
  }
  procNodeStats(*pool_);
  EXPECT_EQ(Left(),
            (std::vector<std::string>{ids[0] + " " + AtSecond(60), ids[2] + " " + AtSecond(180),
                                      ids[4] + " " + AtSecond(300)}));
  procNodeStats(*pool_);
  EXPECT_EQ(Left(),
            (std::vector<std::string>{ids[0] + " " + AtSecond(180), ids[4] + " " + AtSecond(300)}));
  procNodeStats(*pool_);
  EXPECT_EQ(Left(), std::vector<std::string>{ids[0] + " " + AtSecond(300)});
  EXPECT_EQ(db().Scalar("SELECT created FROM telemetry"), At(0.25));
}

// A change of status starts a new row, and so does the change back.
TEST_F(JanitorTest, MergeStartsANewRowAtEachStatusChange) {
  const char* statuses[] = {"1-------", "1-------", "12------", "1-------", "1-------"};
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(
        Add(Row().Session("net:1@" + std::to_string(i)).ValS(statuses[i]).Created(At(30 * i))));
  }
  const std::vector<std::string> folded = {ids[0] + " " + AtSecond(30), ids[2] + " " + At(60),
                                           ids[3] + " " + AtSecond(120)};
  procNodeStats(*pool_);
  EXPECT_EQ(Left(), folded);
  procNodeStats(*pool_);
  EXPECT_EQ(Left(), folded);
}

// After a long downtime one pass folds more rows of a node than a statement may name, a chunk
// at a time; a chunk that fails leaves its rows in place and ends the pass.
TEST_F(JanitorTest, MergePassOverMoreIdsThanOneStatementTakesGoesInChunks) {
  constexpr int kRows = 70'001;
  std::string first;
  for (int at = 0; at < kRows;) {
    std::string sql = kInsert;
    for (int k = 0; k < 5000 && at < kRows; ++k, ++at) {
      if (k > 0) sql += ",";
      sql += Values(
          Row().Session("net:1@" + std::to_string(at)).ValS("1-------").Created(At(at / 1000.0)));
    }
    db().Exec(sql);
    if (first.empty()) first = *db().Scalar("SELECT MIN(id) FROM telemetry");
  }
  db().Exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON telemetry FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'update refused'");
  EXPECT_NE(ReportsOf([&] {
              EXPECT_THROW(procNodeStats(*pool_), gavel::Failure);
            }).find("update refused"),
            std::string::npos);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry"), std::to_string(kRows));

  db().Exec("DROP TRIGGER refuse_update");
  procNodeStats(*pool_);
  EXPECT_EQ(Left(), std::vector<std::string>{first + " " + AtSecond((kRows - 1) / 1000.0)});
}

// A writer upserts a row of a run while a pass folds the run: its new value stays, and so do
// the rows whose values the fold would have left only in the row that the writer changed.
TEST_F(JanitorTest, MergeKeepsTheRowsThatAWriterChangesMeanwhile) {
  const struct {
    const char* name;
    int changed;            // the row the writer upserts, 0 being the reference
    std::vector<int> left;  // the rows after the pass
  } cases[] = {
      {"the reference", 0, {0, 1, 2}},
      {"the run's first merged row", 1, {0, 1, 2}},
      {"the run's last merged row", 2, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("DELETE FROM telemetry");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(
          Add(Row().Session("net:1@" + std::to_string(i)).ValS("1-------").Created(At(30 * i))));
    }
    tabula::Tx writer = pool_->BeginTx();
    const Rec upsert{std::string("b0016627"),
                     "SN1",
                     "ap",
                     "node_stats",
                     "A",
                     "net:1@" + std::to_string(c.changed),
                     107,
                     -1};
    ASSERT_FALSE(upsert.Commit(writer));
    EXPECT_FALSE(PassBeside(writer, [&] { procNodeStats(*pool_); }));
    std::vector<std::string> want;
    for (const int i : c.left)
      want.push_back(ids[i] + (i == c.changed ? " b0016627" : " 1-------"));
    EXPECT_EQ(db().Column("SELECT CONCAT(id, ' ', val_s) FROM telemetry ORDER BY id"), want);
  }
}

// Many writers upsert few rows of runs over and over while passes fold the runs: every value
// confirmed to a writer stays in its row until the writer replaces it, or is folded while it
// is the status of its run.
TEST_F(JanitorTest, MergeBesideManyWritersOfFewRowsLosesNoValue) {
  constexpr int kNodes = 32;
  std::vector<std::string> serials;
  for (int n = 0; n < kNodes; ++n) serials.push_back("SN" + std::to_string(100 + n));
  db().Exec(kInsert + telemetry_test::RunRows(serials));

  std::atomic<bool> writing{true};
  std::atomic<int> passes{0};
  std::jthread merging([&] {
    while (writing) {
      EXPECT_FALSE(gavel::Catch([&] { procNodeStats(*pool_); }));
      ++passes;
    }
  });
  telemetry_test::RowWriters writers(*pool_, serials, 8);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((writers.Rounds() < 50 || passes < 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  writers.Stop();
  writing = false;
  merging.join();
  EXPECT_GE(passes.load(), 20);
  EXPECT_EQ(writers.Faults(), "");
}

TEST_F(JanitorTest, ExpiryCutoffsFollowTheLocalCalendar) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "2024-03-31 10:00:00"}, {"B", "2024-12-31 10:00:00"}, {"C", "2024-12-31 10:00:00"},
      {"D", "2025-03-03 10:00:00"}, {"E", "2025-03-03 10:00:00"}, {"G", "2025-03-24 10:00:00"}};
  EXPECT_EQ(ExpiryCutoffs(Base()), want);
  // A day that the target month lacks carries over, in leap years too.
  EXPECT_EQ(ExpiryCutoffs(TenOClock(2024, 2, 29))[0].second, "2023-03-01 10:00:00");
  EXPECT_EQ(ExpiryCutoffs(TenOClock(2024, 5, 31))[1].second, "2024-03-02 10:00:00");
}

// Rows go by level once updated is before the level's cut-off; F and S stay for ever.
TEST_F(JanitorTest, ExpiryDeletesEachLevelBeforeItsCutoff) {
  const platform::TestClock clock(Base());
  for (const auto& [level, cutoff] : ExpiryCutoffs(Base())) {
    Add(Row().Prop("p").Session(level + " old").Created("2000-01-01").Updated(cutoff).Level(level));
    db().Exec("UPDATE telemetry SET updated = updated - INTERVAL 1000 MICROSECOND WHERE session='" +
              level + " old'");
    Add(Row()
            .Prop("p")
            .Session(level + " edge")
            .Created("2000-01-01")
            .Updated(cutoff)
            .Level(level));
  }
  for (const std::string level : {"F", "S"}) {
    Add(Row().Prop("p").Session(level + " old").Created("2000-01-01").Level(level));
  }
  // Created long ago but refreshed: kept.
  Add(Row().Prop("p").Session("D fresh").Created("2000-01-01").Updated(At(0)).Level("D"));

  EXPECT_EQ(ReportsOf([&] { clearExpired(*pool_, clock); }), "");
  EXPECT_EQ(db().Column("SELECT session FROM telemetry ORDER BY session"),
            (std::vector<std::string>{"A edge", "B edge", "C edge", "D edge", "D fresh", "E edge",
                                      "F old", "G edge", "S old"}));
}

// A level whose delete fails keeps its rows for the next pass; the others are still cleared.
TEST_F(JanitorTest, ExpiryGoesOnAfterAFailedLevel) {
  const platform::TestClock clock(Base());
  for (const std::string level : {"A", "B", "D"}) {
    Add(Row().Prop("p").Session(level).Created("2000-01-01").Level(level));
  }
  db().Exec(
      "CREATE TRIGGER refuse_b BEFORE DELETE ON telemetry FOR EACH ROW "
      "IF OLD.level = 'B' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'delete refused'; "
      "END IF");
  const std::string reports = ReportsOf([&] { clearExpired(*pool_, clock); });
  EXPECT_NE(reports.find("delete refused"), std::string::npos) << reports;
  EXPECT_EQ(db().Column("SELECT session FROM telemetry"), std::vector<std::string>{"B"});
}

// Of a node's unrefreshed rows, each repeat of the value before it goes.
TEST_F(JanitorTest, SweepRemovesRepeatsOfTheValueBefore) {
  std::vector<std::string> ids;
  int t = 0;
  for (const char* v : {"5", "5", "6", "6", "5"}) {
    ids.push_back(
        Add(Row().Prop("app_reboot").Session("net:1@" + std::to_string(t)).ValN(v).Created(At(t))));
    ++t;
  }
  // Refreshed by a later report: never removed. Another source: not swept.
  const std::string kept =
      Add(Row().Prop("app_reboot").Sn("SN3").Session("a").ValN("7").Created(At(1)));
  const std::string refreshed =
      Add(Row().Prop("app_reboot").Sn("SN3").Session("b").ValN("7").Created(At(2)).Updated(At(9)));
  Add(Row().Prop("app_reboot").Session("c").ValN("5").Created(At(1)).Src("mcu"));
  Add(Row().Prop("app_reboot").Session("d").ValN("5").Created(At(2)).Src("mcu"));

  Records records;
  EXPECT_EQ(SweepDuplicates(*pool_, "ap:app_reboot"), 2u);
  EXPECT_EQ(records.Count("removed 2 duplicates for 'ap:app_reboot'"), 1u) << records.Text();
  EXPECT_EQ(db().Column("SELECT id FROM telemetry WHERE src='ap' ORDER BY id"),
            (std::vector<std::string>{ids[0], ids[2], ids[4], kept, refreshed}));
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry WHERE src='mcu'"), "2");

  // Nothing more to remove: no record.
  EXPECT_EQ(SweepDuplicates(*pool_, "ap:app_reboot"), 0u);
  EXPECT_EQ(records.Count("removed"), 1u);
}

// A writer changes a repeat, or the row that it repeats, while a sweep runs: the repeat
// stays.
TEST_F(JanitorTest, SweepKeepsARepeatThatAWriterChangesMeanwhile) {
  const struct {
    const char* name;
    int row;          // 0: the row repeated, 1: the repeat
    const char* set;  // what the writer changes
  } cases[] = {
      // A change moves updated on by itself, but not within the millisecond of the last one.
      {"a report refreshes the repeat", 1, "at=1"},
      {"the repeat changes within its millisecond", 1, "val_n=9, updated=updated"},
      {"a report refreshes the row repeated", 0, "val_n=7, at=1"},
      {"the row repeated changes within its millisecond", 0, "val_n=7, updated=updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("DELETE FROM telemetry");
    const std::string ids[] = {Add(Row().Prop("app_reboot").Session("1").ValN("5").Created(At(0))),
                               Add(Row().Prop("app_reboot").Session("2").ValN("5").Created(At(1)))};
    tabula::Tx writer = pool_->BeginTx();
    writer.Exec(std::string("UPDATE telemetry SET ") + c.set + " WHERE id=" + ids[c.row]);
    std::size_t removed = 99;
    EXPECT_FALSE(PassBeside(writer, [&] { removed = SweepDuplicates(*pool_, "ap:app_reboot"); }));
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry"), "2");
  }
}

// Values are compared per node, the number and the text together, in order of creation.
TEST_F(JanitorTest, SweepComparesEachNodeWithItsOwnLastValue) {
  const struct {
    const char* sn;
    const char* n;
    const char* s;
    bool removed;
  } rows[] = {
      {"SN1", "1", "", false}, {"SN2", "1", "", false},  {"SN1", "1", "", true},
      {"SN2", "2", "", false}, {"SN1", "0", "1", false}, {"SN1", "0", "1", true},
      {"SN1", "1", "", false},
  };
  // Inserted newest first, so that the order of ids is not the order of creation.
  std::vector<std::string> kept;
  for (int t = static_cast<int>(std::size(rows)) - 1; t >= 0; --t) {
    const auto& r = rows[t];
    const std::string id = Add(Row()
                                   .Prop("sys_reboot")
                                   .Sn(r.sn)
                                   .Session(std::to_string(t))
                                   .ValS(r.s)
                                   .ValN(r.n)
                                   .Created(At(t)));
    if (!r.removed) kept.insert(kept.begin(), id);
  }
  EXPECT_EQ(SweepDuplicates(*pool_, "ap:sys_reboot"), 2u);
  EXPECT_EQ(db().Column("SELECT id FROM telemetry ORDER BY created"), kept);
}

// A sweep reads the 1000 newest unrefreshed rows only, and keeps the oldest of them.
TEST_F(JanitorTest, SweepReadsTheThousandNewestRows) {
  std::string sql = kInsert;
  for (int i = 0; i < 1003; ++i) {
    if (i > 0) sql += ",";
    sql += Values(Row().Prop("rpt_failure").Session(std::to_string(i)).ValN("7").Created(At(i)));
  }
  db().Exec(sql);
  EXPECT_EQ(SweepDuplicates(*pool_, "ap:rpt_failure"), 999u);
  EXPECT_EQ(db().Column("SELECT session FROM telemetry ORDER BY created"),
            (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(SweepDuplicates(*pool_, "ap:rpt_failure"), 3u);
  EXPECT_EQ(db().Column("SELECT session FROM telemetry"), std::vector<std::string>{"0"});
}

// Keys are swept in the first cycle and again once 30 s have passed since their last sweep
// ended, also when it failed.
TEST_F(JanitorTest, SweeperRestsEachKeyThirtySecondsAfterItsSweep) {
  platform::TestClock clock(Base());
  DupSweeper sweeper(*pool_, clock);
  Records records;
  osprey::Debug(true);
  const auto checks = [&] { return records.Count("checking duplicates for '"); };

  sweeper.Cycle();
  EXPECT_EQ(checks(), 3u);
  for (const auto& k : DupSweeper::kKeys) {
    EXPECT_EQ(records.Count("checking duplicates for '" + std::string(k) + "'"), 1u) << k;
  }
  clock.Advance(10s);
  sweeper.Cycle();
  clock.Advance(19'999ms);
  sweeper.Cycle();
  EXPECT_EQ(checks(), 3u);
  clock.Advance(1ms);

  db().Exec("DROP VIEW tv");
  db().Exec("DROP TABLE telemetry");
  const std::string failed = ReportsOf([&] { sweeper.Cycle(); });
  EXPECT_EQ(checks(), 6u);
  EXPECT_NE(failed.find("telemetry' doesn't exist"), std::string::npos) << failed;

  telemetry_test::CreateTelemetryTables(db());
  for (int i = 0; i < 2; ++i) {
    Add(Row().Prop("app_reboot").Session(std::to_string(i)).ValN("1").Created(At(i)));
  }
  clock.Advance(10s);
  sweeper.Cycle();
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry"), "2");
  clock.Advance(20s);
  sweeper.Cycle();
  EXPECT_EQ(checks(), 9u);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry"), "1");
}

// The three tasks run the passes above and wait their periods, also after a failed pass.
TEST_F(JanitorTest, TasksRunTheirPassesAndWaitTheirPeriods) {
  const platform::TestClock clock(Base());
  Janitor janitor(*pool_, clock);
  Add(Row().Session("net:1@1").ValS("1-------").Created(At(-10)));
  Add(Row().Session("net:1@2").ValS("1-------").Created(At(-5)));
  Add(Row().Prop("p").Session("old").Created("2000-01-01").Level("D"));
  Add(Row().Prop("app_reboot").Session("1").ValN("3").Created(At(-3)));
  Add(Row().Prop("app_reboot").Session("2").ValN("3").Created(At(-2)));

  EXPECT_EQ(janitor.Merging().RunPass(), 60s);
  EXPECT_EQ(Left().size(), 1u);
  EXPECT_EQ(janitor.Expiry().RunPass(), 1h);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry WHERE prop='p'"), "0");
  EXPECT_EQ(janitor.Duplicates().RunPass(), 10s);
  EXPECT_EQ(Left("app_reboot").size(), 1u);

  db().Exec("DROP VIEW tv");
  db().Exec("DROP TABLE telemetry");
  const std::string failed = ReportsOf([&] {
    EXPECT_EQ(janitor.Merging().RunPass(), 60s);
    EXPECT_EQ(janitor.Expiry().RunPass(), 1h);
  });
  EXPECT_NE(failed.find("doesn't exist"), std::string::npos) << failed;

  // Started, the tasks wait on their own threads until they are stopped.
  const std::unique_ptr<Janitor> started = StartJanitor(*pool_, clock);
  for (auto* task : {&started->Merging(), &started->Expiry(), &started->Duplicates()}) {
    EXPECT_TRUE(task->Running()) << task->name();
  }
  started->Stop();
  for (auto* task : {&started->Merging(), &started->Expiry(), &started->Duplicates()}) {
    EXPECT_FALSE(task->Running()) << task->name();
  }
}

// The passes run side by side with many writers. No writer fails; a janitor statement may
// lose a deadlock to them (the table is small, so a delete may scan and lock all of it), which
// costs only that pass. Once the writers are done, passes leave one row per run of a node's
// status and no repeated counter value.
TEST_F(JanitorTest, PassesBesideManyWritersLeaveConsistentRows) {
  constexpr int kNodes = 16;
  constexpr int kReports = 40;
  // Report i: runs of 5 equal statuses (8 runs), a counter that changes every 4 reports, and
  // a receipt 10 s after the one before.
  const auto status = [](int i) { return (i / 5) % 2 ? "12------" : "1-------"; };
  const auto counter = [](int i) { return static_cast<std::uint32_t>(i / 4); };
  // Rows that expire while the writers run.
  for (int i = 0; i < 50; ++i) {
    Add(Row().Prop("p").Session(std::to_string(i)).Created("2000-01-01").Level("E"));
  }

  platform::TestClock clock(Base());
  std::atomic<int> writing{kNodes};
  std::atomic<int> failed{0};
  const std::string reports = ReportsOf([&] {
    DupSweeper sweeper(*pool_, clock);
    std::vector<std::jthread> threads;
    for (int n = 0; n < kNodes; ++n) {
      threads.emplace_back([&, n] {
        const std::string sn = "SN" + std::to_string(n);
        for (int i = 0; i < kReports; ++i) {
          const std::string session = "net:1@" + std::to_string(i);
          const Recs recs = {
              Rec{std::string(status(i)), sn, "ap", "node_stats", "A", session, i, -1},
              Rec{counter(i), sn, "ap", "app_reboot", "A", session, i, 0}};
          // The writer's own rows get their receipt time in its transaction.
          if (gavel::Catch([&] {
                tabula::Begin(*pool_, [&](tabula::Tx& tx) {
                  gavel::Assert(Commit(tx, recs));
                  for (const Rec& r : recs) {
                    tx.Exec(
                        "UPDATE telemetry SET created=?, updated=? "
                        "WHERE prop=? AND sn=? AND session=? AND src=?",
                        At(10 * i), At(10 * i), r.Key, r.SN, r.Session, r.Src);
                  }
                });
              })) {
            ++failed;
          }
        }
        --writing;
      });
    }
    threads.emplace_back([&] {
      while (writing > 0) gavel::Catch([&] { procNodeStats(*pool_); });
    });
    threads.emplace_back([&] {
      while (writing > 0) clearExpired(*pool_, clock);
    });
    threads.emplace_back([&] {
      while (writing > 0) {
        sweeper.Cycle();
        clock.Advance(30s);
      }
    });
  });
  EXPECT_EQ(failed.load(), 0);
  for (std::size_t at = reports.find("[tabula] ERR: "); at != std::string::npos;
       at = reports.find("[tabula] ERR: ", at + 1)) {
    EXPECT_EQ(reports.substr(at, 24), "[tabula] ERR: Error 1213") << reports;
  }
  EXPECT_EQ(reports.find("Error 1213") == std::string::npos, reports.empty()) << reports;

  // The writers may be done before a pass of each kind has ended: one more of each after them.
  for (int pass = 0; pass < 8; ++pass) procNodeStats(*pool_);
  clearExpired(*pool_, clock);
  for (const std::string_view key : DupSweeper::kKeys) SweepDuplicates(*pool_, key);
  for (int n = 0; n < kNodes; ++n) {
    const std::string sn = "'SN" + std::to_string(n) + "'";
    SCOPED_TRACE(sn);
    EXPECT_EQ(db().Column("SELECT CONCAT(val_s, ' ', updated) FROM telemetry "
                          "WHERE prop='node_stats' AND sn=" +
                          sn + " ORDER BY created"),
              (std::vector<std::string>{"1------- " + At(40), "12------ " + At(90),
                                        "1------- " + At(140), "12------ " + At(190),
                                        "1------- " + At(240), "12------ " + At(290),
                                        "1------- " + At(340), "12------ " + At(390)}));
    EXPECT_EQ(db().Column("SELECT val_n FROM telemetry WHERE prop='app_reboot' AND sn=" + sn +
                          " ORDER BY created"),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  }
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry WHERE prop='p'"), "0");
}

}  // namespace
}  // namespace telemetry
