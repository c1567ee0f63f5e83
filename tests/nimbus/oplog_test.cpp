/*
 * Tests the operation log against a real database: a submission writes its JSON items to oplog and
 * their searchable values to oplog_idx, the two queries read them back, and the purge deletes by
 * age. InitOpLogger has to run first, since it makes the tables and sets the name that the later
 * calls use; the fixture does this for each test. Most expectations depend on row ids rising in
 * the order of the items, which lets results be compared by position.
 */
#include "nimbus/oplog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"

namespace nimbus {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// The order matters: index rows are written in the order of these keys, so device_sn_new comes
// before device_sn_old in what IndexRows returns.
const std::vector<std::string> kIndexKeys = {"device_sn", "device_sn_new", "device_sn_old",
                                             "proj_id"};

// Uses the system clock in milliseconds since the epoch, the unit of the stored timestamps, so
// that readings can be compared with them.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class OpLogTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    pool_ = support::OpenDb(address());
    // The returned purge task is not started and goes away with this scope, so no background pass
    // can change the counts a test checks.
    auto [purge, err] = InitOpLogger(*pool_, "oplog", 30);
    ASSERT_FALSE(err) << err.Text();
  }

  OpLog Log(std::uint64_t user, std::vector<Json> items) {
    return OpLog{"user" + std::to_string(user), "10.0.0.1", std::move(items), user};
  }
  // Submits with the four index keys; a failed ASSERT ends this helper but not the calling test.
  void Submit(std::uint64_t user, std::vector<Json> items) {
    const gavel::Error err = Log(user, std::move(items)).Submit(*pool_, kIndexKeys);
    ASSERT_FALSE(err) << err.Text();
  }
  std::string Count(std::string_view table) {
    return *db().Scalar("SELECT COUNT(*) FROM " + std::string(table));
  }
  // "action|props|timestamp" per log row, in id order.
  std::vector<std::string> LogRows() {
    std::vector<std::string> out;
    for (const support::Row& r :
         db().Query("SELECT action, props, timestamp FROM oplog ORDER BY id")) {
      // Parsing and dumping again removes any difference in spacing between the stored JSON and
      // the expected text.
      out.push_back(*r[0] + "|" + Json::parse(*r[1]).dump() + "|" + *r[2]);
    }
    return out;
  }
  // The index values per row, in id order ("-" for NULL).
  std::vector<std::string> IndexRows() {
    std::vector<std::string> out;
    for (const support::Row& r : db().Query("SELECT oplog_id, idx FROM oplog_idx ORDER BY id")) {
      out.push_back(*r[0] + ":" + r[1].value_or("-"));
    }
    return out;
  }
  // Sets up ownership for the owner queries: user 7 owns network B:1, which holds the node with
  // serial S1, and user 8 owns B:2.
  void LoadNetworks() {
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/network.sql" || f.name == "schema/node.sql") db().Exec(f.text);
    }
    db().Exec(
        "INSERT INTO network (name,owner,title,created,updated) VALUES "
        "('B:1',7,'东门',0,0),('B:2',8,'',0,0)");
    db().Exec(
        "INSERT INTO node (network,node_no,serial,created,updated) VALUES ('B:1',1,'S1',0,0)");
  }

  std::unique_ptr<tabula::DB> pool_;
};

// The item with an empty action is left out entirely, index values included, so four items give
// three rows. The action and the timestamp move to columns of their own and leave the stored
// members. Numbers and true are stored as text: 7 becomes "7" and true becomes "1".
TEST_F(OpLogTest, SubmitStoresRowsAndIndexRows) {
  Submit(5, {
                Json{{"action", ""}, {"device_sn", "skipped"}},
                Json{{"action", "device_replace"},
                     {"device_sn_old", "X1"},
                     {"device_sn_new", "X2"},
                     {"note", "n"},
                     {"timestamp", 1700000000123}},
                Json{{"action", 7}, {"device_sn", ""}, {"device_sn_new", 12}},
                Json{{"action", true}, {"device_sn", true}, {"proj_id", nullptr}},
            });
  // The index members stay in the stored members.
  EXPECT_EQ(LogRows()[0],
            R"(device_replace|{"device_sn_new":"X2","device_sn_old":"X1","note":"n"}|)"
            "1700000000123");
  ASSERT_EQ(LogRows().size(), 3u);
  // Only the start is compared, because these items carry no timestamp and end in the clock
  // reading of the submission.
  EXPECT_TRUE(LogRows()[1].starts_with(R"(7|{"device_sn":"","device_sn_new":12}|)"));
  EXPECT_TRUE(LogRows()[2].starts_with(R"(1|{"device_sn":true,"proj_id":null}|)"));
  // The ids are read back instead of assumed, as the database assigns them.
  const auto ids = db().Query("SELECT id FROM oplog ORDER BY id");
  const std::string a = *ids[0][0], b = *ids[1][0], c = *ids[2][0];
  EXPECT_EQ(IndexRows(), (std::vector<std::string>{
                             a + ":-", a + ":X2", a + ":X1", a + ":-",  // absent keys: NULL
                             b + ":12", b + ":-", b + ":-",             // "" gives no row
                             c + ":1", c + ":-", c + ":-", c + ":-",    // JSON null: NULL
                         }));
  const auto r = db().Query("SELECT oper_id, oper_name, cli_addr FROM oplog LIMIT 1");
  EXPECT_EQ(*r[0][0] + "|" + *r[0][1] + "|" + *r[0][2], "5|user5|10.0.0.1");
}

// Items go in multi-row statements, several submissions at once: every index row names the
// row of its own item, and every item has its index rows.
TEST_F(OpLogTest, SubmissionsAtOnceKeepEachIndexRowWithItsItem) {
  constexpr int kSubmitters = 8;
  constexpr int kItems = 300;  // chunks of 64 rows and a remainder of 32 + 8 + 4
  std::vector<std::thread> submitters;
  std::vector<gavel::Error> errs(kSubmitters);
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      std::vector<Json> items;
      for (int i = 0; i < kItems; ++i) {
        // A tag such as "3-17" is unique across threads and items, so an index row attached to the
        // wrong item cannot match by chance.
        const std::string tag = std::to_string(s) + "-" + std::to_string(i);
        // Notes of 0 to 6 characters vary the size of the rows within one statement.
        Json item{{"action", "a"}, {"device_sn", "S" + tag}, {"note", std::string(i % 7, 'n')}};
        // Holds for 100 of the 300 items, the share that the count of non-NULL values below relies
        // on.
        if (i % 3 == 0) item["proj_id"] = "P" + tag;
        items.push_back(std::move(item));
      }
      // Each thread writes its own element of a vector that is not resized, so no lock is needed;
      // s is captured by value because the loop goes on changing it.
      errs[s] = Log(s + 1, std::move(items)).Submit(*pool_, kIndexKeys);
    });
  }
  // All threads are joined before the first ASSERT, since leaving the test with a running thread
  // would end the process.
  for (std::thread& t : submitters) t.join();
  for (const gavel::Error& err : errs) ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Count("oplog"), std::to_string(kSubmitters * kItems));
  // Four keys per item, present or not: 8 * 300 * 4 = 9600 rows.
  EXPECT_EQ(Count("oplog_idx"), std::to_string(kSubmitters * kItems * 4));
  // device_sn and proj_id rows hold the item's own values; the two absent keys give NULL.
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM oplog_idx i JOIN oplog o ON o.id=i.oplog_id "
                         "WHERE i.idx=JSON_VALUE(o.props,'$.device_sn') OR "
                         "i.idx=JSON_VALUE(o.props,'$.proj_id') OR i.idx IS NULL"),
            Count("oplog_idx"));
  // Per submitter, 300 device_sn and 100 proj_id values: 8 * 400 = 3200 rows that are not NULL.
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM oplog_idx WHERE idx IS NOT NULL"),
            std::to_string(kSubmitters * (kItems + kItems / 3)));
  // Finds items whose own device_sn is indexed not at all or more than once, which the totals
  // above could miss if the two errors cancelled out.
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM oplog o WHERE (SELECT COUNT(*) FROM oplog_idx i "
                         "WHERE i.oplog_id=o.id AND i.idx=JSON_VALUE(o.props,'$.device_sn'))<>1"),
            "0");
}

// A timestamp counts if it reads as a number of at least 1: "0x10" is 16 and 12.9 is cut to 12.
// Zero, negative numbers, other text and booleans fall back to the clock.
TEST_F(OpLogTest, TimestampUsedFromOneElseOneClockReading) {
  const struct {
    Json ts;                           // null: absent
    std::optional<std::int64_t> want;  // none: the submission's clock reading
  } cases[] = {
      {Json(5), 5},
      {Json("0x10"), 16},
      {Json(12.9), 12},
      {Json("123"), 123},
      {Json(1), 1},
      {Json(0), std::nullopt},
      {Json(-3), std::nullopt},
      {Json("abc"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(), std::nullopt},
  };
  std::vector<Json> items;
  for (const auto& c : cases) {
    Json item{{"action", "a"}};
    // A null case means the member is left out of the item, not sent as JSON null.
    if (!c.ts.is_null()) item["timestamp"] = c.ts;
    items.push_back(item);
  }
  // The readings on both sides of the call bound the time that the submission may have used.
  const std::int64_t before = NowMillis();
  Submit(1, items);
  const std::int64_t after = NowMillis();
  const auto rows = db().Query("SELECT timestamp, props FROM oplog ORDER BY id");
  // The loop below pairs rows with cases by position, so it must not run if the numbers differ.
  ASSERT_EQ(rows.size(), std::size(cases));
  std::optional<std::int64_t> clock;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].ts.dump());
    // The timestamp is taken out of the stored members even when its value could not be used.
    EXPECT_EQ(*rows[i][1], "{}");
    const std::int64_t got = std::stoll(*rows[i][0]);
    if (cases[i].want) {
      EXPECT_EQ(got, *cases[i].want);
      continue;
    }
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    // The first fallback value becomes the reference that the later ones must equal.
    if (!clock) clock = got;
    EXPECT_EQ(got, *clock);  // one reading for the whole submission
  }
}

// A valid login item comes before the bad one, so empty tables afterwards show that its rows were
// undone as well. An absent or null action is an error here, unlike the empty action that is
// skipped without one.
TEST_F(OpLogTest, FailingItemRollsBackTheWholeSubmission) {
  auto capture = std::make_shared<support::ReportCapture>();
  gavel::SetLogWriter(capture);
  const struct {
    const char* name;
    Json bad;
  } cases[] = {
      {"absent action", Json{{"note", "x"}}},
      {"null action", Json{{"action", nullptr}}},
      {"array in an index key", Json{{"action", "a"}, {"device_sn", Json::array({"X"})}}},
      {"object as action", Json{{"action", Json{{"k", "v"}}}}},
      {"index value too long", Json{{"action", "a"}, {"proj_id", std::string(300, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a report left from the case before cannot satisfy the check.
    capture->Clear();
    const gavel::Error err =
        Log(1, {Json{{"action", "login"}, {"device_sn", "S"}}, c.bad}).Submit(*pool_, kIndexKeys);
    EXPECT_TRUE(err);
    EXPECT_FALSE(capture->Text().empty());
    EXPECT_EQ(Count("oplog"), "0");
    EXPECT_EQ(Count("oplog_idx"), "0");
  }
  gavel::SetLogWriter(gavel::Stderr());
}

// An owner sees entries made by himself, about his networks or about nodes in them: 300, 200 and
// 100 for user 7. Entry 600 is his too but is hidden, as one member is a number; it still uses up
// the limit, so a limit of 2 returns just 300. Results come newest first, the before bound is
// exclusive, and 0 or an empty list switches a condition off. Values within a list are
// alternatives, while different conditions must all hold.
TEST_F(OpLogTest, QryOpLogConditions) {
  LoadNetworks();
  Submit(9, {Json{{"action", "login"}, {"device_sn", "S1"}, {"timestamp", 100}}});      // node of 7
  Submit(9, {Json{{"action", "networking"}, {"proj_id", "B:1"}, {"timestamp", 200}}});  // net of 7
  Submit(7, {Json{{"action", "login"}, {"oper_name", "fake"}, {"timestamp", 300}}});    // by 7
  Submit(9, {Json{{"action", "login"}, {"device_sn", "S9"}, {"timestamp", 400}}});
  Submit(9, {Json{{"action", "login"}, {"proj_id", "B:2"}, {"timestamp", 500}}});
  Submit(7, {Json{{"action", "login"}, {"n", 5}, {"timestamp", 600}}});  // not all texts
  const auto times = [](const std::vector<OpLogRow>& rows) {
    std::vector<std::string> out;
    for (const OpLogRow& r : rows) out.push_back(r.at("timestamp"));
    return out;
  };
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::uint64_t owner;
    V targets, actions;
    std::int64_t before, limit;
    V want;
  } cases[] = {
      {"owner", 7, {}, {}, 0, 30, {"300", "200", "100"}},
      {"owner and action", 7, {}, {"login"}, 0, 30, {"300", "100"}},
      {"owner and before", 7, {}, {}, 300, 30, {"200", "100"}},
      {"limit counts hidden rows", 7, {}, {}, 0, 2, {"300"}},
      {"owner and target", 7, {"S1", "S9"}, {}, 0, 30, {"100"}},
      {"target only", 0, {"S9", "B:2"}, {}, 0, 30, {"500", "400"}},
      {"actions only", 0, {}, {"networking", "none"}, 0, 30, {"200"}},
      {"before only", 0, {}, {}, 201, 30, {"200", "100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(times(QryOpLog(*pool_, c.owner, c.targets, c.actions, c.before, c.limit)), c.want);
  }
  // The bound of 600 shuts out the hidden entry, so the single row allowed by the limit is entry
  // 300.
  const auto rows = QryOpLog(*pool_, 7, {}, {"login"}, 600, 1);
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = *db().Scalar("SELECT id FROM oplog WHERE timestamp=300");
  EXPECT_EQ(rows[0], (OpLogRow{{"id", id},
                               {"oper_id", "7"},
                               {"oper_name", "user7"},  // the column overrides the member
                               {"action", "login"},
                               {"cli_addr", "10.0.0.1"},
                               {"timestamp", "300"}}));
  // No condition: nothing is asked of the database (the tables are gone).
  db().Exec("DROP TABLE oplog");
  EXPECT_TRUE(QryOpLog(*pool_, 0, {}, {}, 0, 30).empty());
}

// The last two arguments are the page size and the number of rows to skip. The total counts all
// matches, including entries that are not listed, so a total of 4 goes with three rows.
TEST_F(OpLogTest, QryOpLogXPagesWithArgs) {
  Submit(3, {
                Json{{"action", "device_regist"},
                     {"device_sn", "X1"},
                     {"proj_name", "P"},
                     {"id", "99"},
                     {"timestamp", 10}},
                Json{{"action", "login"}, {"timestamp", 20}},
                Json{{"action", "login"}, {"n", 1}, {"timestamp", 30}},  // counted, not listed
                Json{{"action", "login"}, {"note", "中文😀"}, {"timestamp", 40}},
            });
  auto [total, rows] = QryOpLogX(*pool_, {}, {}, 10, 0);
  EXPECT_EQ(total, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("args"), "note:中文😀");
  EXPECT_EQ(rows[1].at("args"), "");
  // Members are joined as name:value with semicolons. Neither the row's id nor the member called
  // id shows up in the result.
  EXPECT_EQ(rows[2], (OpLogRow{{"oper_id", "3"},
                               {"oper_name", "user3"},
                               {"action", "device_regist"},
                               {"cli_addr", "10.0.0.1"},
                               {"timestamp", "10"},
                               {"args", "device_sn:X1;proj_name:P"}}));

  std::tie(total, rows) = QryOpLogX(*pool_, {}, {"login"}, 1, 1);
  EXPECT_EQ(total, 3);
  ASSERT_EQ(rows.size(), 0u);  // the second newest login is the one not listed
  // Logins run 40, 30, 20 from the newest; skipping two reaches 20, while skipping one landed on
  // the hidden entry 30 and gave an empty page.
  std::tie(total, rows) = QryOpLogX(*pool_, {}, {"login"}, 1, 2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("timestamp"), "20");
  std::tie(total, rows) = QryOpLogX(*pool_, {"X1"}, {"device_regist", "login"}, 10, 0);
  EXPECT_EQ(total, 1);
  ASSERT_EQ(rows.size(), 1u);
  std::tie(total, rows) = QryOpLogX(*pool_, {"nothing"}, {}, 10, 0);
  EXPECT_EQ(total, 0);
  EXPECT_TRUE(rows.empty());
}

// Age is counted from the created column, the time of storage, not from the item's timestamp. The
// extra minute puts the old row just past 8 days, so keeping 9 days spares it and keeping 8
// removes it.
TEST_F(OpLogTest, PurgeByStorageAge) {
  Submit(1, {Json{{"action", "old"}, {"device_sn", "A"}}, Json{{"action", "new"}}});
  db().Exec("UPDATE oplog SET created=NOW()-INTERVAL 8 DAY-INTERVAL 1 MINUTE WHERE action='old'");
  // An index row whose log row does not exist has to go in a pass that finds no log row old
  // enough.
  db().Exec("INSERT INTO oplog_idx (oplog_id,idx) VALUES (424242,'orphan')");
  const std::string old = *db().Scalar("SELECT id FROM oplog WHERE action='old'");
  const std::string kept = *db().Scalar("SELECT id FROM oplog WHERE action='new'");
  PurgeOpLog(*pool_, 9);  // young enough; the orphan goes
  EXPECT_EQ(Count("oplog"), "2");
  // Two items with four index rows each; the orphan would make it 9.
  EXPECT_EQ(Count("oplog_idx"), "8");
  EXPECT_EQ(IndexRows()[0], old + ":A");
  PurgeOpLog(*pool_, 8);
  EXPECT_EQ(*db().Scalar("SELECT GROUP_CONCAT(action) FROM oplog"), "new");
  // The index rows of the purged entry went with it; the four left are the NULL rows of the kept
  // one.
  EXPECT_EQ(IndexRows(),
            (std::vector<std::string>{kept + ":-", kept + ":-", kept + ":-", kept + ":-"}));
}

// InitOpLogger builds the purge task with its retention, stopped, to pass at its start and
// then hourly; the tables it finds are kept.
TEST_F(OpLogTest, InitBuildsThePurge) {
  Submit(1, {Json{{"action", "old"}}, Json{{"action", "new"}}});
  db().Exec("UPDATE oplog SET created=NOW()-INTERVAL 3 DAY WHERE action='old'");
  // Runs on the tables from SetUp with a retention of 2 days, so the row set back by 3 days is
  // due.
  auto [purge, err] = InitOpLogger(*pool_, "oplog", 2);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(purge, nullptr);
  EXPECT_EQ(purge->name(), "oplog-purge");
  EXPECT_FALSE(purge->Running());
  // Building the task must not purge anything yet; the old row goes in the pass below.
  EXPECT_EQ(Count("oplog"), "2");
  // RunPass does one pass in the calling thread and returns the wait until the next.
  EXPECT_EQ(purge->RunPass(), 1h);
  EXPECT_EQ(*db().Scalar("SELECT GROUP_CONCAT(action) FROM oplog"), "new");
  purge->Start();  // its first pass at once, then a wait that the stop ends
  purge->Stop();
  EXPECT_FALSE(purge->Running());
}

// Covers an empty name, a space, a semicolon and a leading digit. The last name consists of
// letters alone, so its length is what gets it refused.
TEST_F(OpLogTest, InitRefusesTableNamesThatAreNotPlain) {
  for (const char* name : {"", "op log", "oplog;drop", "9oplog",
                           "abbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
    SCOPED_TRACE(name);
    auto [purge, err] = InitOpLogger(*pool_, name, 1);
    EXPECT_TRUE(err);
    EXPECT_EQ(purge, nullptr);
  }
  Submit(1, {Json{{"action", "still"}}});  // the name remembered before is kept
  EXPECT_EQ(Count("oplog"), "1");
}

}  // namespace
}  // namespace nimbus
