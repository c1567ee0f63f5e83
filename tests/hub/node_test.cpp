// Node histories rebuilt from a root's status reports in the test schema, on a clock the test
// moves: runs, silences, node positions, the root rule, what the cache keeps and for how long,
// failures, and many readers at once.
#include "hub/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/fixture.h"
#include "platform/clock/clock.h"

namespace hub {
namespace {

using namespace std::chrono_literals;

// Report times are seconds after this instant.
constexpr std::int64_t kBaseMs = 1'719'194'400'000;

class HistoryTest : public testing::HubDbTest {
 protected:
  void SetUp() override {
    SetUpTables({"node", "telemetry"});
    if (IsSkipped()) return;
    clock_.SetMs(kBaseMs + 3'600'000);
    cache_ = std::make_unique<NodeStatsCache>([this]() -> tabula::DB& { return *pool_; }, clock_);
  }
  void TearDown() override {
    cache_.reset();
    HubDbTest::TearDown();
  }

  // A node; type is the JSON text of its node_type, none: props without one.
  void AddNode(const std::string& net, int no, const std::string& serial,
               std::optional<std::string> type) {
    const std::string props = type ? "'{\"node_type\":" + *type + "}'" : "NULL";
    db().Exec("INSERT INTO node (network,node_no,serial,props,created,updated) VALUES ('" + net +
              "'," + std::to_string(no) + ",'" + serial + "'," + props + ",1,1)");
  }
  // A status report of serial, created and updated the given seconds after the base.
  void Report(const std::string& serial, const std::string& stats, double created, double updated) {
    const auto at = [](double s) {
      return "'" +
             platform::LocalDateTimeMs(platform::FromUnixMs(kBaseMs + std::llround(s * 1000))) +
             "'";
    };
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
        "VALUES ('" +
        serial + "',0,'ap','node_stats','" + stats + "',0,-1,'A','net:1@" +
        std::to_string(++reports_) + "'," + at(created) + "," + at(updated) + ")");
  }
  // The history of serial as "<stat>@<created>-<updated>" runs (seconds after the base),
  // newest first, joined by " ".
  std::string History(const std::string& serial) { return Text(*cache_->Get(serial)); }
  static std::string Text(const nodeStats& stats) {
    std::string out;
    const auto s = [](std::int64_t ms) {
      const std::int64_t d = ms - kBaseMs;
      return d % 1000 == 0 ? std::to_string(d / 1000) : std::to_string(d) + "ms";
    };
    for (const nodeStat& r : stats)
      out += (out.empty() ? "" : " ") + r.Stat + "@" + s(r.Created) + "-" + s(r.Updated);
    return out;
  }

  platform::TestClock clock_;
  std::unique_ptr<NodeStatsCache> cache_;
  int reports_ = 0;
};

TEST_F(HistoryTest, RunsSilencesPositionsAndTheRoot) {
  struct Node {
    int no;
    std::optional<std::string> type;
  };
  struct Rep {
    int by;  // node number of the sender
    std::string stats;
    double created, updated;
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;  // inserted in this order
    std::vector<Rep> reports;
    std::map<int, std::string> want;  // node number -> history
  };
  const std::vector<Case> cases = {
      {"runs",
       {{1, "0"}, {2, "1"}},
       {{1, "11", 0, 10}, {1, "11", 20, 30}, {1, "10", 40, 50}, {1, "11", 60, 70}},
       {{1, "1@0-70"}, {2, "1@60-70 0@40-50 1@0-30"}}},
      {"silence of 100 s adds or extends a 0 run",
       {{1, "0"}, {2, "1"}, {3, "1"}},
       {{1, "1-0", 0, 10}, {1, "1-0", 110, 120}},
       {{1, "1@110-120 0@10-110 1@0-10"}, {2, "-@110-120 0@10-110 -@0-10"}, {3, "0@0-120"}}},
      {"silence of exactly 90 s",
       {{1, "0"}},
       {{1, "1", 0, 10}, {1, "1", 100, 110}},
       {{1, "1@100-110 0@10-100 1@0-10"}}},
      {"89.999 s is no silence",
       {{1, "0"}},
       {{1, "1", 0, 10}, {1, "1", 99.999, 109}},
       {{1, "1@0-109"}}},
      {"a silence covers the nodes of the later report only",
       {{1, "0"}, {2, "1"}},
       {{1, "11", 0, 10}, {1, "1", 200, 210}},
       {{1, "1@200-210 0@10-200 1@0-10"}, {2, "1@0-10"}}},
      {"a node number beyond the report",
       {{1, "0"}, {2, "1"}, {3, "1"}},
       {{1, "10", 0, 10}},
       {{1, "1@0-10"}, {2, "0@0-10"}, {3, ""}}},
      {"no root", {{1, "1"}, {2, "1"}}, {{1, "11", 0, 10}}, {{1, ""}, {2, ""}}},
      {"the root is the last by node number whose type reads 0",
       {{3, "1"}, {2, "\"x\""}, {1, "0"}},
       {{1, "111", 0, 10}, {2, "101", 0, 10}},
       {{1, "1@0-10"}, {2, "0@0-10"}, {3, "1@0-10"}}},
      {"a missing node type reads 0",
       {{1, "0"}, {2, std::nullopt}},
       {{1, "11", 0, 10}, {2, "10", 0, 10}},
       {{1, "1@0-10"}, {2, "0@0-10"}}},
      {"reports are walked by updated time",
       {{1, "0"}},
       {{1, "0", 20, 30}, {1, "1", 0, 10}},
       {{1, "0@20-30 1@0-10"}}},
  };
  int net = 0;
  for (const Case& c : cases) {
    ++net;
    const auto serial = [net](int no) {
      return "AB-" + std::to_string(1000 + net) + "-0000" + std::to_string(no);
    };
    for (const Node& n : c.nodes) AddNode("B:" + std::to_string(net), n.no, serial(n.no), n.type);
    for (const Rep& r : c.reports) Report(serial(r.by), r.stats, r.created, r.updated);
    for (const auto& [no, want] : c.want)
      EXPECT_EQ(History(serial(no)), want) << c.name << ", node " << no;
  }
  EXPECT_EQ(History("AB-9999-00001"), "");
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(HistoryTest, OneLoadServesTheNetworkFor60Seconds) {
  AddNode("B:1", 1, "AB-1000-00001", "0");
  AddNode("B:1", 2, "AB-1000-00002", "1");
  AddNode("B:1", 3, "AB-1000-00003", "1");
  Report("AB-1000-00001", "11", 0, 10);
  // A node without runs has no entry, so its next read loads the network again.
  EXPECT_EQ(History("AB-1000-00003"), "");
  Report("AB-1000-00001", "101", 20, 30);
  EXPECT_EQ(History("AB-1000-00003"), "1@20-30");

  // That load stored every node's history: later reports stay unseen for 60 s.
  Report("AB-1000-00001", "000", 40, 50);
  clock_.Advance(59s);
  EXPECT_EQ(History("AB-1000-00002"), "0@20-30 1@0-10");
  clock_.Advance(999ms);
  EXPECT_EQ(History("AB-1000-00001"), "1@0-30");
  EXPECT_EQ(History("AB-1000-00002"), "0@20-30 1@0-10");
  clock_.Advance(1ms);
  EXPECT_EQ(History("AB-1000-00002"), "0@20-50 1@0-10");
  EXPECT_EQ(History("AB-1000-00001"), "0@40-50 1@0-30");

  // The cache keys serials as given: another letter case finds no runs.
  EXPECT_EQ(History("ab-1000-00002"), "");
}

TEST_F(HistoryTest, AFailedLoadIsLoggedAndReadsEmpty) {
  AddNode("B:1", 1, "AB-1000-00001", "0");
  Report("AB-1000-00001", "1", 0, 10);
  db().Exec("DROP TABLE telemetry");
  EXPECT_EQ(History("AB-1000-00001"), "");
  EXPECT_TRUE(log_->Contains("telemetry")) << log_->Text();
}

TEST_F(HistoryTest, ManyReadersWhileEntriesExpire) {
  AddNode("B:1", 1, "AB-1000-00001", "0");
  AddNode("B:1", 2, "AB-1000-00002", "1");
  AddNode("B:1", 3, "AB-1000-00003", "1");
  Report("AB-1000-00001", "110", 0, 10);
  Report("AB-1000-00001", "101", 20, 30);
  const std::map<std::string, std::string> want = {{"AB-1000-00001", "1@0-30"},
                                                   {"AB-1000-00002", "0@20-30 1@0-10"},
                                                   {"AB-1000-00003", "1@20-30 0@0-10"}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Some readers move the clock on, so that loads and hits overlap.
        if (t % 4 == 0 && i % 10 == 0) clock_.Advance(61s);
        const auto& [serial, history] = *std::next(want.begin(), (t + i) % 3);
        if (Text(*cache_->Get(serial)) != history) ++wrong;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log_->Text(), "");
}

}  // namespace
}  // namespace hub
