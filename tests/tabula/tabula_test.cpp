// Statements through the helper against the private server: rows as records (NULLs,
// numbers, date-times), single-row scans, the failure report, transactions and the
// per-connection statement cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tabula/db_helpers.h"
#include "tabula/multirow.h"

namespace {

using namespace std::chrono;
using support::OpenDb;
using tabula::Record;
using tabula::Records;
using tabula::SqlFailure;
using tabula_test::CaptureLog;

class Tabula : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    db_ = OpenDb(address());
  }
  void TearDown() override {
    db_.reset();
    support::DbTest::TearDown();
  }
  tabula::DB& pool() { return *db_; }

 private:
  std::unique_ptr<tabula::DB> db_;
};

TEST_F(Tabula, RowsAsRecordsWithNullsAndNumberTexts) {
  db().Exec(
      "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20) NULL, n BIGINT NULL, "
      "u BIGINT UNSIGNED NULL, f DOUBLE NULL, d DECIMAL(10,2) NULL, b VARBINARY(8) NULL, "
      "big MEDIUMTEXT NULL)");
  const std::string big(100000, 'x');  // longer than any first guess of a buffer
  tabula::Exec(pool(), "INSERT INTO t (s, n, u, f, d, b, big) VALUES (?, ?, ?, ?, ?, ?, ?)",
               "<a&b> \xF0\x9F\x98\x80", std::int64_t{-42},
               std::numeric_limits<std::uint64_t>::max(), 0.5, 1.5,
               tabula::Bytes{std::string("\0\xff", 2)}, big);
  tabula::Exec(pool(), "INSERT INTO t (s, n, u, f, d, b, big) VALUES (?, ?, ?, ?, ?, ?, ?)", "",
               std::nullopt, nullptr, std::optional<double>{}, std::optional<int>{}, nullptr,
               nullptr);
  tabula::Rows rows = tabula::Query(pool(), "SELECT * FROM t ORDER BY id");
  const Records recs = tabula::FetchRows(rows);
  EXPECT_TRUE(rows.Closed());
  ASSERT_EQ(recs.size(), 2u);
  const Record& a = recs[0];
  EXPECT_EQ(a.Str("s"), "<a&b> \xF0\x9F\x98\x80");
  EXPECT_EQ(a.Str("n"), "-42");
  EXPECT_EQ(a.Int("n"), -42);
  EXPECT_EQ(a.Str("u"), "18446744073709551615");
  EXPECT_EQ(a.Int("u"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a.Str("f"), "0.5");
  EXPECT_EQ(a.Float64("f"), 0.5);
  EXPECT_EQ(a.Str("d"), "1.50");
  EXPECT_EQ(a.Str("b"), std::string("\0\xff", 2));
  EXPECT_EQ(a.Str("big"), big);

  const Record& b = recs[1];
  EXPECT_EQ(b.NStr("s"), std::make_pair(std::string(), true));
  for (const char* col : {"n", "u", "f", "d", "b", "big"}) {
    EXPECT_TRUE(b.contains(col)) << col;
    EXPECT_FALSE(b.at(col).has_value()) << col;
    EXPECT_EQ(b.Str(col), "") << col;
    EXPECT_FALSE(b.NStr(col).second) << col;
    EXPECT_EQ(b.Int(col), 0) << col;
  }
  EXPECT_EQ(b.MarshalJSON(),
            R"({"b":null,"big":null,"d":null,"f":null,"id":"2","n":null,"s":"","u":null})");
  EXPECT_EQ(tabula::FetchRows(tabula::Query(pool(), "SELECT id FROM t WHERE id < 0")).MarshalJSON(),
            "[]");
}

// Date-times come back as RFC 3339 in the local zone, with the offset of their own date.
class TabulaTimes : public Tabula {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    Tabula::SetUp();
  }
  void TearDown() override {
    Tabula::TearDown();
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TabulaTimes, DateTimesAsRfc3339Local) {
  db().Exec(
      "CREATE TABLE t (id INT PRIMARY KEY, dt DATETIME(3) NULL, d DATE NULL, "
      "ts TIMESTAMP(6) NULL, tm TIME NULL)");
  const tabula::TimePoint summer =
      sys_days(year{2024} / 7 / 1) + hours(10) + minutes(20) + seconds(30) + milliseconds(123);
  const tabula::TimePoint winter = sys_days(year{2024} / 1 / 15) + hours(8);
  tabula::Exec(pool(), "INSERT INTO t VALUES (?, ?, ?, ?, ?)", 1, summer, "2024-03-05", winter,
               "01:02:03");
  tabula::Exec(pool(), "INSERT INTO t VALUES (?, ?, ?, ?, ?)", 2, winter, nullptr, nullptr,
               nullptr);
  // The server keeps the local wall-clock text that was bound.
  EXPECT_EQ(db().Scalar("SELECT CAST(dt AS CHAR) FROM t WHERE id = 1"), "2024-07-01 12:20:30.123");

  const Records recs = tabula::FetchRows(tabula::Query(pool(), "SELECT * FROM t ORDER BY id"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Str("dt"), "2024-07-01T12:20:30.123+02:00");
  EXPECT_EQ(recs[0].Time("dt"), summer);
  EXPECT_EQ(recs[0].Str("d"), "2024-03-05T00:00:00+01:00");
  EXPECT_EQ(recs[0].Str("ts"), "2024-01-15T09:00:00+01:00");
  EXPECT_EQ(recs[0].Time("ts"), winter);
  EXPECT_EQ(recs[0].Str("tm"), "01:02:03");  // a time of day is not a date-time
  EXPECT_EQ(recs[1].Str("dt"), "2024-01-15T09:00:00+01:00");
  EXPECT_FALSE(recs[1].NTime("d").second);
  EXPECT_EQ(recs[1].Time("d"), tabula::TimePoint{});

  tabula::TimePoint scanned;
  std::optional<tabula::TimePoint> none = summer;
  ASSERT_TRUE(pool().QueryRow("SELECT dt, d FROM t WHERE id = ?", 2).Scan(scanned, none));
  EXPECT_EQ(scanned, winter);
  EXPECT_FALSE(none.has_value());
  // A bound time point compares with the stored local date-time.
  int id = 0;
  EXPECT_TRUE(pool().QueryRow("SELECT id FROM t WHERE dt = ?", summer).Scan(id));
  EXPECT_EQ(id, 1);
}

TEST_F(Tabula, ScanReadsOneRow) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) NULL, score DOUBLE)");
  db().Exec("INSERT INTO t VALUES (1, 'one', 1.25), (2, NULL, 2), (3, 'x', 3)");

  std::string name = "untouched";
  double score = -1;
  EXPECT_FALSE(
      tabula::Scan(pool().QueryRow("SELECT name, score FROM t WHERE id = ?", 9), name, score));
  EXPECT_EQ(name, "untouched");
  EXPECT_EQ(score, -1);

  EXPECT_TRUE(
      tabula::Scan(pool().QueryRow("SELECT name, score FROM t WHERE id = ?", 1), name, score));
  EXPECT_EQ(name, "one");
  EXPECT_EQ(score, 1.25);
  EXPECT_TRUE(pool().QueryRow("SELECT 1 FROM t WHERE id = ?", 3).Scan());  // existence
  EXPECT_FALSE(pool().QueryRow("SELECT 1 FROM t WHERE id = ?", 4).Scan());

  std::optional<std::string> maybe = "x";
  std::int64_t n = 0;
  EXPECT_TRUE(pool().QueryRow("SELECT name, score FROM t WHERE id = 2").Scan(maybe, n));
  EXPECT_FALSE(maybe.has_value());
  EXPECT_EQ(n, 2);

  // Failures surface at Scan: NULL into text, a count that differs, a value that does not
  // convert, a query the server refuses.
  EXPECT_THROW(pool().QueryRow("SELECT name FROM t WHERE id = 2").Scan(name), gavel::Failure);
  EXPECT_THROW(pool().QueryRow("SELECT name, score FROM t WHERE id = 1").Scan(name),
               gavel::Failure);
  EXPECT_THROW(pool().QueryRow("SELECT name FROM t WHERE id = 1").Scan(n), gavel::Failure);
  EXPECT_THROW(pool().QueryRow("SELECT name, score FROM t WHERE id = 1").Scan(), gavel::Failure);
  std::uint8_t small = 0;
  EXPECT_THROW(pool().QueryRow("SELECT 300").Scan(small), gavel::Failure);
  tabula::Row bad = pool().QueryRow("SELEKT 1");  // does not raise by itself
  EXPECT_THROW(bad.Scan(n), SqlFailure);
}

TEST_F(Tabula, ExecResultsAndIntegerLimits) {
  db().Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  const tabula::Result r = tabula::Exec(pool(), "INSERT INTO t (v) VALUES (?), (?), (?)", 1, 2, 3);
  EXPECT_EQ(tabula::RowsAffected(r), 3);
  EXPECT_EQ(tabula::LastInsertId(r), 1);  // the first id of a multi-row insert
  const tabula::Result one = tabula::Exec(pool(), "INSERT INTO t (v) VALUES (?)", 4);
  EXPECT_EQ(one.LastInsertId(), 4);
  // Rows that already hold the value do not count as changed.
  EXPECT_EQ(tabula::Exec(pool(), "UPDATE t SET v = ? WHERE id <= ?", 2, 3).RowsAffected(), 2);

  std::vector<std::string> ids;
  tabula::FetchRow(tabula::Query(pool(), "SELECT id FROM t ORDER BY id LIMIT ? OFFSET ?", 2, 1),
                   [&](const Record& rec) {
                     ids.push_back(rec.Str("id"));
                     return true;
                   });
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
}

// Id lists go in statements of powers of two up to the bound, in order, every id once.
TEST(TabulaIds, ChunksArePowersOfTwoUpToTheBound) {
  std::vector<std::int64_t> ids(13);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
  std::vector<std::string> marks;
  std::vector<std::int64_t> seen;
  tabula::ForIds(ids, 4, [&](std::string_view m, std::span<const tabula::Value> args) {
    marks.emplace_back(m);
    for (const tabula::Value& v : args) seen.push_back(v.AsInt());
  });
  EXPECT_EQ(marks, (std::vector<std::string>{"(?,?,?,?)", "(?,?,?,?)", "(?,?,?,?)", "(?)"}));
  EXPECT_EQ(seen, ids);
  marks.clear();
  tabula::ForIds(
      std::span(ids).first(7), 6,
      [&](std::string_view m, std::span<const tabula::Value>) { marks.emplace_back(m); });
  EXPECT_EQ(marks, (std::vector<std::string>{"(?,?,?,?)", "(?,?)", "(?)"}));
}

// A list goes in order, every item once, in chunks within the count, the values' bytes and the
// statement's placeholders; in powers of two where asked.
TEST(TabulaCut, ChunksKeepWithinEveryBound) {
  struct Case {
    const char* what;
    std::size_t n, most, marks, bytes;  // bytes: of each item
    bool powers;
    std::vector<std::size_t> counts;
  };
  constexpr std::size_t kThird = tabula::kMaxBytes / 3;
  const std::vector<Case> cases = {
      {"by count", 1201, 500, 1, 0, false, {500, 500, 201}},
      {"by bytes", 7, 64, 1, kThird, false, {3, 3, 1}},
      {"an item past the bytes alone", 2, 64, 1, tabula::kMaxBytes + 1, false, {1, 1}},
      {"by placeholders", 70000, 1 << 20, 1, 0, false, {65535, 4465}},
      {"by placeholders of rows", 300, 1000, 1000, 0, false, {65, 65, 65, 65, 40}},
      {"a count of none", 2, 0, 1, 0, false, {1, 1}},
      {"powers by count", 13, 6, 1, 0, true, {4, 4, 4, 1}},
      {"powers by bytes", 7, 64, 1, kThird, true, {2, 1, 2, 1, 1}},
      {"powers by placeholders", 70000, 1 << 20, 1, 0, true, {32768, 32768, 4096, 256, 64, 32, 16}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    const auto write = [&](std::size_t first, std::size_t count) {
      EXPECT_EQ(first, next) << c.what;
      next += count;
      counts.push_back(count);
    };
    const auto bytes = [&](std::size_t) { return c.bytes; };
    if (c.powers) {
      tabula::cutPowers(c.n, c.most, c.marks, bytes, write);
    } else {
      tabula::cutRows(c.n, c.most, c.marks, bytes, write);
    }
    EXPECT_EQ(counts, c.counts) << c.what;
    EXPECT_EQ(next, c.n) << c.what;
  }
}

TEST_F(Tabula, ExecInRunsEveryChunk) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  db().Exec("INSERT INTO t SELECT seq, seq % 2 FROM seq_1_to_20000");
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 2; id <= 20000; id += 2) ids.push_back(id);
  ids.push_back(1);
  EXPECT_EQ(tabula::ExecIn(pool(), "DELETE FROM t WHERE id IN ", ids, " AND v=0"), 10000);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM t"), "10000");
}

TEST_F(Tabula, FetchRowStopsWhenTheCallbackSaysSo) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  db().Exec("INSERT INTO t VALUES (1), (2), (3)");
  tabula::Rows rows = tabula::Query(pool(), "SELECT id FROM t ORDER BY id");
  int calls = 0;
  tabula::FetchRow(rows, [&](const Record& rec) {
    ++calls;
    EXPECT_EQ(rec.Int("id"), 1);
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rows.Closed());
  EXPECT_FALSE(rows.Next().has_value());

  // A raising callback still closes the rows.
  tabula::Rows again = tabula::Query(pool(), "SELECT id FROM t");
  EXPECT_THROW(tabula::FetchRow(again, [](const Record&) -> bool { gavel::Raise("stop"); }),
               gavel::Failure);
  EXPECT_TRUE(again.Closed());
  tabula::FetchRow(nullptr, [](const Record&) { return true; });  // no rows: nothing
  EXPECT_TRUE(tabula::FetchRows(nullptr).empty());
}

// QueryEach hands the rows over as they come, NULLs included; a callback that raises ends
// the query, and the connection goes on with its next statement as if the rest had been read.
TEST_F(Tabula, QueryEachHandsRowsAsTheyCome) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(8) NULL)");
  db().Exec("INSERT INTO t SELECT seq, IF(seq=2, NULL, CONCAT('v', seq)) FROM seq_1_to_20000");
  tabula::Tx tx = pool().BeginTx();
  std::vector<std::string> seen;
  tabula::QueryEach(
      tx, "SELECT id, s FROM t WHERE id<=? ORDER BY id",
      [&](std::span<const platform::mysql::Cell> row) {
        ASSERT_EQ(row.size(), 2u);
        seen.push_back(row[0].value_or("NULL") + "=" + row[1].value_or("NULL"));
      },
      3);
  EXPECT_EQ(seen, (std::vector<std::string>{"1=v1", "2=NULL", "3=v3"}));

  int calls = 0;
  EXPECT_THROW(tabula::QueryEach(tx, "SELECT id, s FROM t ORDER BY id",
                                 [&](std::span<const platform::mysql::Cell>) {
                                   if (++calls == 10) gavel::Raise("stop");
                                 }),
               gavel::Failure);
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(tabula::FetchRows(tabula::Query(tx, "SELECT COUNT(*) AS n FROM t"))[0].Str("n"),
            "20000");
  EXPECT_THROW(tabula::QueryEach(tx, "SELECT nope FROM t", [](auto) {}), SqlFailure);
  tx.Commit();
}

TEST_F(Tabula, FailedStatementIsReportedThenRaised) {
  auto log = CaptureLog::Install();
  try {
    tabula::Exec(pool(), "INSERT INTO nope VALUES (?, ?)", 7, std::string("x"));
    ADD_FAILURE() << "no failure";
  } catch (const SqlFailure& f) {
    EXPECT_EQ(f.number(), 1146u);
    EXPECT_EQ(f.error().Text(), "Error 1146 (42S02): Table '" + schema() + ".nope' doesn't exist");
  }
  const std::vector<std::string> want = {
      "[tabula] ERR: Error 1146 (42S02): Table '" + schema() + ".nope' doesn't exist\n",
      "[tabula] SQL: INSERT INTO nope VALUES (?, ?)\n",
      "[tabula]   ARG0 (int): 7\n",
      "[tabula]   ARG1 (string): x\n",
  };
  EXPECT_EQ(log->Texts(), want);

  // Prepare reports no arguments; a wrong argument count is the statement's failure too.
  auto log2 = CaptureLog::Install();
  EXPECT_THROW(tabula::Prepare(pool(), "SELEKT ?"), SqlFailure);
  auto texts = log2->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("[tabula] ERR: Error 1064 (42000): ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "[tabula] SQL: SELEKT ?\n");

  auto log3 = CaptureLog::Install();
  EXPECT_THROW(tabula::Query(pool(), "SELECT ?", 1.5, true), SqlFailure);
  EXPECT_EQ(log3->Texts(), (std::vector<std::string>{
                               "[tabula] ERR: sql: expected 1 arguments, got 2\n",
                               "[tabula] SQL: SELECT ?\n",
                               "[tabula]   ARG0 (float64): 1.5\n",
                               "[tabula]   ARG1 (bool): true\n",
                           }));

  // A long value shows its first 256 bytes, never half a character, and its length.
  auto log5 = CaptureLog::Install();
  const std::string big = std::string(255, 'a') + "é" + std::string(1 << 20, 'b');
  const std::string exact(256, 'c');
  EXPECT_THROW(tabula::Exec(pool(), "INSERT INTO nope VALUES (?, ?, ?)", big, exact,
                            tabula::Bytes{std::string(200, '\x01')}),
               SqlFailure);
  texts = log5->Texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2],
            "[tabula]   ARG0 (string): " + std::string(255, 'a') + "... (1048833 bytes)\n");
  EXPECT_EQ(texts[3], "[tabula]   ARG1 (string): " + exact + "\n");
  std::string blob = "[1";
  while (blob.size() + 2 <= 256) blob += " 1";
  EXPECT_EQ(texts[4], "[tabula]   ARG2 ([]uint8): " + blob + "... (401 bytes)\n");

  // The operator's own methods raise without a report.
  auto log4 = CaptureLog::Install();
  EXPECT_THROW(pool().Exec("INSERT INTO nope VALUES (1)"), SqlFailure);
  EXPECT_TRUE(log4->Texts().empty());
  CaptureLog::Uninstall();
}

// A deadlock that the server finds while a locking read streams its rows carries its number,
// so that callers can tell it and run their transaction again.
TEST_F(Tabula, DeadlockInALockingReadKeepsItsNumber) {
  pool().Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0)");
  for (int i = 1; i <= 10; ++i) pool().Exec("INSERT INTO t (id) VALUES (?)", i);
  tabula::Tx light = pool().BeginTx();
  tabula::Tx heavy = pool().BeginTx();
  (void)tabula::FetchRows(light.Query("SELECT id FROM t WHERE id=1 FOR UPDATE"));
  // More rows changed: the server rolls the other one back.
  (void)heavy.Exec("UPDATE t SET v=1 WHERE id>=5");
  unsigned number = 0;
  std::thread reading([&] {
    try {
      (void)tabula::FetchRows(light.Query("SELECT id FROM t ORDER BY id FOR UPDATE"));
    } catch (const SqlFailure& f) {
      number = f.number();
    }
  });
  // The deadlock needs the read waiting on the changed rows first: a read of ten rows still
  // running after 50 ms waits.
  const auto waiting = [&] {
    std::int64_t n = 0;
    (void)pool()
        .QueryRow(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
            "TIME_MS>50 AND INFO='SELECT id FROM t ORDER BY id FOR UPDATE'")
        .Scan(n);
    return n > 0;
  };
  const auto until = steady_clock::now() + seconds(20);
  while (!waiting() && steady_clock::now() < until) std::this_thread::yield();
  (void)tabula::FetchRows(heavy.Query("SELECT id FROM t WHERE id=1 FOR UPDATE"));
  reading.join();
  EXPECT_EQ(number, 1213u);
  heavy.Rollback();
}

// Two transactions that lock two rows in opposite orders: the server rolls one back, which
// runs again and lands; both increments stay. A deadlock that keeps coming is raised after
// the last run, any other failure at once.
TEST_F(Tabula, DeadlockedTransactionsRunAgain) {
  pool().Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0)");
  pool().Exec("INSERT INTO t (id) VALUES (1),(2)");
  std::atomic<int> locked{0};
  std::atomic<int> runs{0};
  const auto increment = [&](int first, int second) {
    bool once = true;
    tabula::RetryDeadlocks([&] {
      ++runs;
      tabula::Begin(pool(), [&](tabula::Tx& tx) {
        tabula::Exec(tx, "UPDATE t SET v=v+1 WHERE id=?", first);
        // The first run of each waits until both hold their first row.
        if (std::exchange(once, false)) {
          ++locked;
          const auto until = steady_clock::now() + seconds(20);
          while (locked < 2 && steady_clock::now() < until) std::this_thread::yield();
        }
        tabula::Exec(tx, "UPDATE t SET v=v+1 WHERE id=?", second);
      });
    });
  };
  std::thread one([&] { increment(1, 2); });
  std::thread two([&] { increment(2, 1); });
  one.join();
  two.join();
  EXPECT_EQ(db().Scalar("SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "2,2");
  EXPECT_EQ(runs, 3);

  int calls = 0;
  EXPECT_THROW(tabula::RetryDeadlocks([&] {
                 ++calls;
                 throw SqlFailure(1213, "40001", "Deadlock found");
               }),
               SqlFailure);
  EXPECT_EQ(calls, tabula::kDeadlockAttempts);
  calls = 0;
  EXPECT_THROW(tabula::RetryDeadlocks([&] {
                 ++calls;
                 throw SqlFailure(1205, "HY000", "Lock wait timeout exceeded");
               }),
               SqlFailure);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tabula::RetryDeadlocks([] { return 7; }), 7);
}

TEST_F(Tabula, BeginCommitsOrRollsBack) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  const std::string count = "SELECT COUNT(*) FROM t";

  // A raised failure rolls back and passes on unchanged; the callback does not run.
  bool called = false;
  const gavel::Error boom("boom");
  try {
    tabula::Begin(
        pool(),
        [&](tabula::Tx& tx) {
          tabula::Exec(tx, "INSERT INTO t VALUES (?)", 1);
          EXPECT_EQ(tabula::FetchRows(tabula::Query(tx, count))[0].Int("COUNT(*)"), 1);
          gavel::Raise(boom);
        },
        [&] { called = true; });
    ADD_FAILURE() << "no failure";
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error(), boom);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(db().Scalar(count), "0");

  // A body that ends normally commits, then the callback runs and sees the committed rows.
  const int got = tabula::Begin(
      pool(),
      [&](tabula::Tx& tx) {
        tabula::Stmt ins = tabula::Prepare(tx, "INSERT INTO t VALUES (?)");
        for (int i = 1; i <= 3; ++i) ins.Exec(i);
        ins.Close();
        return 3;
      },
      [&] {
        called = true;
        EXPECT_EQ(db().Scalar(count), "3");
      });
  EXPECT_EQ(got, 3);
  EXPECT_TRUE(called);
  EXPECT_EQ(pool().Stats().in_use, 0);
}

// A read-committed transaction sees what commits meanwhile; the next transaction of its
// connection has the server's level again and does not.
TEST_F(Tabula, BeginReadCommittedHoldsForItsTransactionOnly) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  const auto seesACommitMeanwhile = [&](tabula::Tx& tx) {
    const auto count = [&] {
      return tabula::FetchRows(tabula::Query(tx, "SELECT COUNT(*) AS n FROM t"))[0].Int("n");
    };
    const std::int64_t before = count();
    db().Exec("INSERT INTO t VALUES (" + std::to_string(before + 1) + ")");
    return count() > before;
  };
  EXPECT_TRUE(tabula::BeginReadCommitted(pool(), seesACommitMeanwhile));
  EXPECT_FALSE(tabula::Begin(pool(), seesACommitMeanwhile));
  EXPECT_EQ(pool().Stats().open, 1);  // one connection served both
}

TEST_F(Tabula, FailedCommitRaises) {
  db().Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  bool called = false;
  EXPECT_THROW(tabula::Begin(
                   pool(),
                   [&](tabula::Tx& tx) {
                     tabula::Exec(tx, "INSERT INTO t VALUES (?)", 1);
                     tabula_test::KillSession(db(), tabula_test::SessionId(tx));
                   },
                   [&] { called = true; }),
               SqlFailure);
  EXPECT_FALSE(called);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM t"), "0");
  // The broken session was dropped; the pool serves again.
  EXPECT_EQ(pool().Stats().open, 0);
  EXPECT_EQ(tabula::FetchRows(tabula::Query(pool(), "SELECT 1 AS one"))[0].Str("one"), "1");
}

TEST_F(Tabula, ConnectionsSpeakUtf8mb4AndCacheStatements) {
  std::string cs;
  ASSERT_TRUE(pool().QueryRow("SELECT @@character_set_connection").Scan(cs));
  EXPECT_EQ(cs, "utf8mb4");
  std::string back;
  ASSERT_TRUE(pool().QueryRow("SELECT ?", "\xF0\x9F\x90\xA6 中文").Scan(back));
  EXPECT_EQ(back, "\xF0\x9F\x90\xA6 中文");

  // The default pool keeps the one connection used here, so the session counters are ours.
  const auto prepares = [&] {
    return tabula::FetchRows(tabula::Query(pool(), "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'"))
        .at(0)
        .Int("Value");
  };
  const std::int64_t before = prepares();
  for (int i = 0; i < 3; ++i) tabula::Query(pool(), "SELECT ? + 1", i);
  EXPECT_EQ(prepares() - before, 1);  // one prepare for three runs
  EXPECT_EQ(pool().Stats().open, 1);
}

}  // namespace
