// The network status table on the test schema, on a clock that stands at the server's now:
// what a pass writes (counts, versions, running times, offline intervals), which networks it
// selects, its clean-up rules, its failures and its record, the pages of the table, and
// pages and purges that run while a pass does.
#include "hub/netstat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/reports_fixture.h"
#include "osprey/log.h"
#include "platform/clock/clock.h"
#include "support/log_capture.h"

namespace hub {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// The records of osprey, kept while the object lives.
class Records {
 public:
  Records() : capture_(std::make_shared<support::LogCapture>()) { osprey::Setup(capture_); }
  ~Records() { osprey::Setup(nullptr); }
  std::string Text() const { return capture_->Text(); }

 private:
  std::shared_ptr<support::LogCapture> capture_;
};

class NetStatTest : public testing::ReportsDbTest {
 protected:
  void SetUp() override {
    SetUpReports({"network", "node", "netstat", "telemetry", "tv"});
    if (IsSkipped()) return;
    // The rows' own updated times come from the server, so the clock stands at its now.
    clock_.SetMs(std::stoll(*db().Scalar("SELECT FLOOR(UNIX_TIMESTAMP(NOW(3))*1000)")));
  }

  std::pair<std::int64_t, gavel::Error> Pass() {
    return updateNetStat(*pool_, *cache_, clock_, 0ms);
  }
  // The stored snapshot of name, parsed.
  Json Stats(const std::string& name) {
    return platform::ParseJson(*db().Scalar("SELECT stats FROM netstat WHERE name='" + name + "'"));
  }
  std::string Column(const std::string& name, const std::string& column) {
    return db().Scalar("SELECT " + column + " FROM netstat WHERE name='" + name + "'").value_or("");
  }
  // The networks "B:1" to "B:<n>".
  void Nets(int n) {
    db().Exec(
        "INSERT INTO network (name,owner,title,created,updated) "
        "SELECT CONCAT('B:',seq),5,'',1,1 FROM seq_1_to_" +
        std::to_string(n));
  }
  std::int64_t Rows() { return std::stoll(*db().Scalar("SELECT COUNT(*) FROM netstat")); }
};

TEST_F(NetStatTest, SnapshotOfANetworkAndWhenItIsTakenAgain) {
  Net("B:1");
  Node("B:1", 1, "SN-R", 0, R"({"node_type":"0","online":"1","app_ver":"2.0.0"})");
  Node("B:1", 2, "SN-A", 1, R"({"online":"1"})");
  Node("B:1", 3, "SN-B", 1, R"({"online":"0"})");
  Node("B:1", 4, "SN-C", 1, R"({"online":"x"})");
  Node("B:1", 5, "SN-D", -1, R"({"online":"1"})");
  ASSERT_EQ(Pass(), std::make_pair(std::int64_t{1}, gavel::Error()));
  // No report yet, and a root without mcu_ver: lastrpt 0 and the version "-".
  EXPECT_EQ(Stats("B:1"), (Json{{"netid", "B:1"},
                                {"disable", 1},
                                {"offline", 1},
                                {"online", 2},
                                {"long_off_cnt", 0},
                                {"short_off_cnt", 0},
                                {"version", "-"},
                                {"updated", 0},
                                {"uptime", 0}}));
  EXPECT_EQ(Column("B:1", "CONCAT(uptime,' ',lastrpt,' ',deleted)"), "0 0 0");
  EXPECT_EQ(Pass().first, 0);

  // A report selects it again; its time is kept in whole seconds.
  db().Exec(R"(UPDATE node SET props='{"node_type":0,"app_ver":"2.0.0","mcu_ver":"1.0.0"}' )"
            "WHERE serial='SN-R'");
  Report("SN-R", "B:1", "1111-", -20, -10.75);
  ASSERT_EQ(Pass().first, 1);
  const std::int64_t newest = (clock_.NowMs() - 10'750) / 1000;
  EXPECT_EQ(Column("B:1", "lastrpt"), std::to_string(newest));
  EXPECT_EQ(Stats("B:1")["updated"], newest);
  EXPECT_EQ(Stats("B:1")["version"], "app:2.0.0,mcu:1.0.0");
  EXPECT_EQ(Stats("B:1")["uptime"], 9);
  EXPECT_EQ(Pass().first, 0);

  // A node delete resets the row; the next pass takes the network again.
  db().Exec("UPDATE netstat SET lastrpt=-1,updated='1970-01-01' WHERE name='B:1'");
  EXPECT_EQ(Pass().first, 1);
  EXPECT_EQ(Column("B:1", "lastrpt"), std::to_string(newest));
}

// Running times from the latest run of reports, one network per case, all in one pass.
TEST_F(NetStatTest, RunningTimeOfTheLatestRun) {
  struct Row {
    std::string stats;
    double created;  // seconds from now
    double updated;
  };
  struct Case {
    std::string net;
    std::vector<Row> reports;  // oldest first
    std::int64_t uptime;
  };
  std::vector<Row> nine;
  for (int i = 8; i >= 0; --i) nine.push_back({"11-", -10.0 - 60 * i, -10.0 - 60 * i});
  std::vector<Row> ten = nine;
  ten.insert(ten.begin(), Row{"11-", -560, -550});
  const std::vector<Case> cases = {
      {"B:11", nine, 480},                                   // nine reports over 8 minutes
      {"B:12", ten, 480},                                    // never further than nine back
      {"B:13", {{"111", -100, -50}, {"101", -40, -5}}, 0},   // a node offline
      {"B:14", {{"101", -100, -50}, {"111", -40, -5}}, 35},  // the run since it came back
      {"B:15", {{"111", -300, -180}}, 0},                    // 180 s old
      {"B:16", {{"111", -300, -179.9}}, 120},                // just younger
      {"B:17", {{"1-1", -60.9, -0.1}}, 60},                  // the fraction dropped
      {"B:18", {{"1", -30, -30}}, 0},                        // one report
      {"B:123", {{"111", -100, -10}}, 90},                   // 12 is not 123
      {"B:124", {}, 0},
  };
  for (const Case& c : cases) {
    Net(c.net);
    const std::string num = c.net.substr(2);
    Node(c.net, 1, "SN-" + num, 0, R"({"node_type":"0"})");
    for (const Row& r : c.reports) Report("SN-" + num, c.net, r.stats, r.created, r.updated);
  }
  ASSERT_EQ(Pass().first, static_cast<std::int64_t>(cases.size()));
  for (const Case& c : cases) {
    EXPECT_EQ(Column(c.net, "uptime"), std::to_string(c.uptime)) << c.net;
    EXPECT_EQ(Stats(c.net)["uptime"], c.uptime) << c.net;
  }
  EXPECT_EQ(Column("B:12", "lastrpt"), std::to_string(clock_.NowS() - 10));
  EXPECT_EQ(Column("B:124", "lastrpt"), "0");

  const std::optional<lastStats> run = netLastStats(*pool_, "B:14");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Value, "111");
  EXPECT_EQ(platform::LocalDateTimeMs(run->Created), At(-40));
  EXPECT_EQ(platform::LocalDateTimeMs(run->Updated), At(-5));
  EXPECT_FALSE(netLastStats(*pool_, "B:1"));
  // A name that is not a number matches itself only.
  EXPECT_FALSE(netLastStats(*pool_, "B:1_"));
  EXPECT_FALSE(netLastStats(*pool_, "B:1%"));
}

TEST_F(NetStatTest, OfflineIntervalsSinceTheRootsCurrentState) {
  Net("B:1");
  Node("B:1", 1, "SN-R", 0, R"({"node_type":"0"})");
  Node("B:1", 2, "SN-A", 1, R"({"node_type":"1"})");
  Node("B:1", 3, "SN-B", 1, R"({"node_type":"1"})");
  Node("B:1", 4, "SN-C", 1, R"({"node_type":"1"})");
  // Node 2 offline before the root's current state began (at -260) and for exactly 30 s
  // after; node 3 for 30.001 s; node 4 not reported for 10 s, which counts as well.
  Report("SN-R", "B:1", "1011", -300, -290);
  Report("SN-R", "B:1", "0111", -280, -270);
  Report("SN-R", "B:1", "1111", -260, -250);
  Report("SN-R", "B:1", "1011", -240, -210);
  Report("SN-R", "B:1", "1101", -200, -169.999);
  Report("SN-R", "B:1", "111-", -160, -150);
  Report("SN-R", "B:1", "1111", -140, -130);
  EXPECT_EQ(netOfflineCount(*pool_, *cache_, "B:1"), std::make_pair(1, 2));
  ASSERT_EQ(Pass().first, 1);
  EXPECT_EQ(Stats("B:1")["long_off_cnt"], 1);
  EXPECT_EQ(Stats("B:1")["short_off_cnt"], 2);

  // Without a root (node_type the text "0"), or without its history: none.
  Net("B:2");
  Node("B:2", 1, "SN-S", 0, R"({"node_type":"00"})");
  Node("B:2", 2, "SN-T", 1, R"({"node_type":"1"})");
  Report("SN-S", "B:2", "10", -100, -90);
  Net("B:3");
  Node("B:3", 1, "SN-U", 0, R"({"node_type":"0"})");
  Node("B:3", 2, "SN-V", 1, R"({"node_type":"1"})");
  for (const char* net : {"B:2", "B:3", "B:4"})
    EXPECT_EQ(netOfflineCount(*pool_, *cache_, net), std::make_pair(0, 0)) << net;
}

TEST_F(NetStatTest, NodeAndNetworkCounts) {
  Net("B:1", 5);
  Net("B:2", 5);
  Net("B:3", 6);
  Node("B:1", 1, "SN-1", 0, R"({"online":"1"})");
  Node("B:1", 2, "SN-2", -1, R"({"online":"0"})");
  Node("B:2", 1, "SN-3", 0, R"({"online":"0"})");
  Node("B:3", 1, "SN-4", 0, R"({"online":1})");
  Node("B:3", 2, "SN-5", 1, "{}");
  Node("B:9", 1, "SN-6", 0, R"({"online":"1"})");  // its network has no row
  struct Case {
    std::string name;
    std::int64_t owner;
    std::vector<std::int64_t> want;  // networks, nodes, online, offline, not networked
  };
  for (const Case& c : std::vector<Case>{{"", 0, {3, 5, 2, 1, 1}},
                                         {"", 5, {2, 3, 1, 1, 1}},
                                         {"B:3", -1, {1, 2, 1, 0, 0}},
                                         {"B:3", 5, {0, 0, 0, 0, 0}},
                                         {"", 7, {0, 0, 0, 0, 0}}}) {
    const summary s = networkSummary(*pool_, c.name, c.owner);
    EXPECT_EQ((std::vector<std::int64_t>{s.Networks, s.Nodes, s.Online, s.Offline, s.Disable}),
              c.want)
        << c.name << " " << c.owner;
  }
}

TEST_F(NetStatTest, DeleteMarksAreClearedOrPurged) {
  Net("B:1");
  Net("B:2");
  ASSERT_EQ(Pass().first, 2);
  // B:1 exists again; B:3 and B:4 are gone, marked 3 and 4 days back.
  db().Exec("UPDATE netstat SET deleted=1 WHERE name='B:1'");
  db().Exec(
      "INSERT INTO netstat (name,stats,uptime,lastrpt,deleted,updated) VALUES "
      "('B:3',NULL,0,0,1,'" +
      At(-3 * 86400) + "'),('B:4',NULL,0,0,1,'" + At(-4 * 86400) + "'),('B:5',NULL,0,0,1,'" +
      At(-86400) + "')");
  EXPECT_EQ(Pass().first, 0);
  EXPECT_EQ(Column("B:1", "deleted"), "0");
  EXPECT_EQ(db().Column("SELECT name FROM netstat ORDER BY name"),
            (std::vector<std::string>{"B:1", "B:2", "B:3", "B:5"}));
  // The first page purges every marked row.
  db().Exec("UPDATE netstat SET deleted=1 WHERE name='B:2'");
  const Json page = netStatPage(*pool_, 0, "");
  std::vector<std::string> names;
  for (const Json& row : page) names.push_back(row["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"B:1"});
  EXPECT_EQ(Rows(), 1);
}

TEST_F(NetStatTest, PagesByUpdatedTimeThenName) {
  Net("B:1", 7, "one");
  Net("B:3", 8, "three");
  db().Exec(
      "INSERT INTO netstat (name,stats,uptime,lastrpt,deleted,updated) VALUES "
      R"(('B:3','{"a":  [1, 2]}',5,1700000000,0,'2024-06-24 10:00:00.125'),)"
      "('B:1',NULL,0,0,0,'2024-06-24 10:00:00.125'),"
      "('B:2','{}',0,-1,0,'2024-06-24 09:00:00'),"
      "('B:4','{}',1,2,0,'2024-06-24 11:00:00')");
  const std::int64_t t =
      std::stoll(*db().Scalar("SELECT FLOOR(UNIX_TIMESTAMP('2024-06-24 10:00:00.125')*1000)"));
  const auto names = [](const Json& page) {
    std::vector<std::string> out;
    for (const Json& row : page) out.push_back(row["name"]);
    return out;
  };
  const Json first = netStatPage(*pool_, 0, "");
  ASSERT_EQ(names(first), (std::vector<std::string>{"B:2", "B:1", "B:3", "B:4"}));
  EXPECT_EQ(first[1], (Json{{"name", "B:1"},
                            {"title", "one"},
                            {"stats", ""},
                            {"uptime", 0},
                            {"lastrpt", 0},
                            {"updated", t},
                            {"owner", 7},
                            {"deleted", 0}}));
  EXPECT_EQ(platform::ParseJson(first[2]["stats"].get<std::string>()),
            (Json{{"a", Json::array({1, 2})}}));
  EXPECT_EQ(first[2]["owner"], 8);
  EXPECT_EQ(first[3]["title"], "");
  EXPECT_EQ(first[3]["owner"], 0);
  struct Case {
    std::int64_t updated;
    std::string name;
    std::vector<std::string> want;
  };
  for (const Case& c :
       std::vector<Case>{{t, "B:1", {"B:3", "B:4"}},
                         {t, "", {"B:1", "B:3", "B:4"}},
                         {t - 1, "B:9", {"B:1", "B:3", "B:4"}},
                         {t, "B:3", {"B:4"}},
                         {t + 1, "", {"B:4"}},
                         {-9'000'000'000'000'000, "", {"B:2", "B:1", "B:3", "B:4"}}})
    EXPECT_EQ(names(netStatPage(*pool_, c.updated, c.name)), c.want) << c.updated << c.name;
  // Nothing after the key: null, also for keys beyond any date.
  for (const std::int64_t after : {t + 3'600'000, std::int64_t{9'000'000'000'000'000}})
    EXPECT_EQ(netStatPage(*pool_, after, "B:4"), Json(nullptr)) << after;
}

// More networks than a batch: the pass serves every one, and the pages split them by 1000.
TEST_F(NetStatTest, PassOverMoreNetworksThanABatch) {
  constexpr int kNets = 1200;
  Nets(kNets);
  // Every tenth already has a current row, which the pass leaves alone.
  db().Exec(
      "INSERT INTO netstat (name,stats,uptime,lastrpt) "
      "SELECT CONCAT('B:',seq),'{}',0,0 FROM seq_1_to_" +
      std::to_string(kNets) + " WHERE seq MOD 10=0");
  EXPECT_EQ(Pass().first, kNets - kNets / 10);
  EXPECT_EQ(Rows(), kNets);
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM netstat WHERE stats IS NOT NULL AND "
                         "JSON_VALUE(stats,'$.netid')=name"),
            std::to_string(kNets - kNets / 10));
  EXPECT_EQ(Pass().first, 0);

  std::int64_t seen = 0;
  Json page = netStatPage(*pool_, 0, "");
  std::vector<std::size_t> sizes;
  while (!page.is_null()) {
    sizes.push_back(page.size());
    seen += static_cast<std::int64_t>(page.size());
    const Json& last = page.back();
    page = netStatPage(*pool_, last["updated"], last["name"]);
  }
  EXPECT_EQ(seen, kNets);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 200}));
}

TEST_F(NetStatTest, AFailedPassEndsAtOnceAndTheLoopGoesOn) {
  const Records records;
  Net("B:1");
  Net("B:2");
  Node("B:1", 1, "SN-1", 0, "{}");
  db().Exec("INSERT INTO netstat (name,stats,uptime,lastrpt,deleted) VALUES ('B:2','{}',0,0,1)");
  const std::unique_ptr<platform::PeriodicTask> loop =
      UpdateNetStat([this]() -> tabula::DB& { return *pool_; }, *cache_, clock_);
  EXPECT_EQ(loop->name(), "netstat-loop");
  EXPECT_FALSE(loop->Running());

  db().Exec("RENAME TABLE node TO node_away");
  // The whole batch counts; nothing is written, and the clean-up does not run.
  const auto [count, err] = Pass();
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("node"), std::string::npos) << err.Text();
  EXPECT_TRUE(log_->Contains(err.Text()));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column("B:2", "deleted"), "1");
  EXPECT_EQ(loop->RunPass(), 3s);
  EXPECT_NE(records.Text().find("updateNetStat: processed=1; err=" + err.Text()), std::string::npos)
      << records.Text();

  db().Exec("RENAME TABLE node_away TO node");
  EXPECT_EQ(loop->RunPass(), 3s);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Column("B:2", "deleted"), "0");
  EXPECT_EQ(loop->RunPass(), 30s);
  EXPECT_NE(records.Text().find("updateNetStat: processed=0; err="), std::string::npos);
}

// Pages that purge and pages that read run while passes write, each statement on its own:
// none of them fails, and every network ends with its row.
TEST_F(NetStatTest, PagesAndPurgesWhilePassesRun) {
  constexpr int kNets = 200;
  constexpr int kReaders = 8;
  Nets(kNets);
  db().Exec(
      "INSERT INTO node (network,node_no,serial,parent,props,created,updated) "
      "SELECT CONCAT('B:',seq),1,CONCAT('SN-',seq),0,'{\"node_type\":\"0\"}',1,1 "
      "FROM seq_1_to_" +
      std::to_string(kNets));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> pages{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        try {
          if (i % 2 == 0) {
            tabula::Exec(*pool_, "UPDATE netstat SET deleted=1 WHERE name=?",
                         "B:" + std::to_string(1 + pages.load() % kNets));
          }
          netStatPage(*pool_, i % 2 == 0 ? 0 : 1, "");
          ++pages;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(Pass().second);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(pages.load(), 0);
  // Rows that the purges took come back with the next pass, marked ones lose their mark.
  EXPECT_FALSE(Pass().second);
  EXPECT_EQ(Rows(), kNets);
  EXPECT_EQ(*db().Scalar("SELECT SUM(deleted) FROM netstat"), "0");
}

// Networks deleted while a pass runs, as the network delete does it (the row, then the mark
// of its status row, in one transaction): the pass never leaves an unmarked row without a
// network, and neither side fails.
TEST_F(NetStatTest, NetworksDeletedDuringAPassLeaveNoLiveRow) {
  constexpr int kNets = 400;
  constexpr int kDeleters = 4;
  Nets(kNets);
  // The networks of the second half of the pass's order, last first.
  std::vector<std::string> doomed =
      db().Column("SELECT name FROM network ORDER BY name DESC LIMIT " + std::to_string(kNets / 2));
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::atomic<bool> started{false};
  std::vector<std::thread> deleters;
  for (int i = 0; i < kDeleters; ++i) {
    deleters.emplace_back([&] {
      while (!started) std::this_thread::yield();
      for (std::size_t at; (at = next++) < doomed.size();) {
        try {
          tabula::Begin(*pool_, [&](tabula::Tx& tx) {
            tabula::Exec(tx, "DELETE FROM network WHERE name=?", doomed[at]);
            tabula::Exec(tx, "UPDATE netstat SET deleted=1 WHERE name=?", doomed[at]);
          });
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  std::thread pass([&] { EXPECT_FALSE(Pass().second); });
  while (Rows() == 0) std::this_thread::yield();
  started = true;
  pass.join();
  for (std::thread& t : deleters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM network"), std::to_string(kNets / 2));
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM netstat s LEFT JOIN network w ON w.name=s.name "
                         "WHERE w.name IS NULL AND s.deleted=0"),
            "0");
}

}  // namespace
}  // namespace hub
