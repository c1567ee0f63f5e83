// Traffic buckets on the real server: the bucket rule, means and sets of a bucket, passes
// that replace the newest bucket instead of adding rows, the row limit of a pass, and
// retention counted from the newest bucket.
#include "stats/traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "stats/fixture.h"

namespace stats {
namespace {

// A local time given as "YYYY-MM-DD HH:MM:SS".
platform::Clock::TimePoint Local(const std::string& text) {
  std::tm tm{};
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return platform::FromLocalTm(tm);
}

class TrafficTest : public testing::StatsDbTest {
 protected:
  // "at agg rate_u rate_d chans sids" of the serial's buckets of a width, by time.
  std::vector<std::string> Buckets(int agg, const std::string& serial = "SN1") {
    return db().Column(
        "SELECT CONCAT_WS(' ', at, agg, rate_u, rate_d, chans, sids) FROM "
        "stats_traffic WHERE sn='" +
        serial + "' AND agg=" + std::to_string(agg) + " ORDER BY at, id");
  }
  // A report of run 1 at a time.
  void AddRate(const std::string& prop, const std::string& val, const std::string& at) {
    AddTelemetry("SN1", prop, val, "run:1@" + at, at);
  }
  void Pass(const std::string& serial = "SN1") {
    for (const int agg : kWidths) aggNodeTraffic(*pool_, serial, agg);
  }
};

TEST(BucketRule, RoundsIntoTheWidthsBuckets) {
  const support::ScopedZone zone("CST-8");
  struct Case {
    const char* at;
    int agg;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"2025-05-20 10:14:59", 10, "2025-05-20 10:10"},
      {"2025-05-20 10:14:59", 5, "2025-05-20 10:15"},
      {"2025-05-20 10:14:59", 1, "2025-05-20 10:15"},
      {"2025-05-20 10:12:00", 10, "2025-05-20 10:10"},
      {"2025-05-20 10:12:00", 5, "2025-05-20 10:15"},
      {"2025-05-20 10:12:00", 1, "2025-05-20 10:12"},
      {"2025-05-20 10:04:59", 10, "2025-05-20 10:00"},
      {"2025-05-20 10:05:00", 10, "2025-05-20 10:10"},
      {"2025-05-20 10:11:59", 5, "2025-05-20 10:10"},
      {"2025-05-20 10:00:29", 1, "2025-05-20 10:00"},
      {"2025-05-20 10:00:30", 1, "2025-05-20 10:01"},
      {"2025-05-20 10:56:00", 10, "2025-05-20 11:00"},
      {"2025-05-20 23:57:10", 5, "2025-05-21 00:00"},
      {"2025-05-20 23:59:30", 1, "2025-05-21 00:00"},
      {"2025-12-31 23:55:00", 10, "2026-01-01 00:00"},
      {"2028-02-28 23:59:45", 1, "2028-02-29 00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(tb(Local(c.at), c.agg), c.want) << c.at << " /" << c.agg;
}

TEST_F(TrafficTest, BucketsHoldMeansChannelsAndRunSessions) {
  AddTelemetry("SN1", "rate_up", "100", "run:7@1747706410", "2025-05-20 10:00:10");
  AddTelemetry("SN1", "rate_up", "300", "run:7@1747706420", "2025-05-20 10:00:20");
  AddTelemetry("SN1", "rate_up", "fast", "run:8@1", "2025-05-20 10:00:25", "", true);
  AddTelemetry("SN1", "rate_down", "50", "run:9", "2025-05-20 10:00:15");
  AddTelemetry("SN1", "channels", "36, ,149", "net:7@1", "2025-05-20 10:00:05", "", true);
  AddTelemetry("SN1", "channels", "36", "net:7@2", "2025-05-20 10:00:06", "", true);
  AddTelemetry("SN1", "rate_up", "10", "run:7@2", "2025-05-20 10:07:00");
  AddTelemetry("SN1", "sys_uptime", "5", "boot:1", "2025-05-20 10:00:00");
  AddTelemetry("SN2", "rate_up", "999", "run:1@1", "2025-05-20 10:00:00");
  Pass();

  const std::vector<std::string> tens = Buckets(10);
  ASSERT_EQ(tens.size(), 2u);
  EXPECT_TRUE(tens[0].starts_with("2025-05-20 10:00 10 133.333 50 ")) << tens[0];
  // Set members come in no fixed order.
  const auto members = [&](const char* column) {
    const std::string text = *db().Scalar(std::string("SELECT ") + column +
                                          " FROM stats_traffic WHERE agg=10 ORDER BY at LIMIT 1");
    std::set<std::string> out;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t comma = std::min(text.find(',', at), text.size());
      out.insert(text.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  };
  EXPECT_EQ(members("chans"), (std::set<std::string>{"36", "149"}));
  EXPECT_EQ(members("sids"), (std::set<std::string>{"run:7", "run:8", "run:9"}));
  EXPECT_EQ(tens[1], "2025-05-20 10:10 10 10 0  run:7");
  EXPECT_EQ(Buckets(5).size(), 2u);
  EXPECT_EQ(Buckets(1).size(), 2u);
  EXPECT_TRUE(Buckets(10, "SN3").empty());
  EXPECT_TRUE(log_->Texts().empty()) << log_->Text();
}

// A later pass rebuilds the newest bucket whole in place of its row and adds the newer ones;
// nothing is stored twice.
TEST_F(TrafficTest, PassesReplaceTheNewestBucket) {
  AddRate("rate_up", "100", "2025-05-20 10:00:00");
  AddRate("rate_up", "200", "2025-05-20 10:09:00");
  Pass();
  Pass();
  EXPECT_EQ(Buckets(10), (std::vector<std::string>{"2025-05-20 10:00 10 100 0  run:1",
                                                   "2025-05-20 10:10 10 200 0  run:1"}));
  AddRate("rate_up", "400", "2025-05-20 10:14:00");
  AddRate("rate_up", "600", "2025-05-20 10:21:00");
  Pass();
  EXPECT_EQ(Buckets(10), (std::vector<std::string>{"2025-05-20 10:00 10 100 0  run:1",
                                                   "2025-05-20 10:10 10 300 0  run:1",
                                                   "2025-05-20 10:20 10 600 0  run:1"}));
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM stats_traffic WHERE agg=1"), "4");
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM (SELECT 1 FROM stats_traffic GROUP BY sn, agg, at "
                        "HAVING COUNT(*) > 1) d"),
            "0");
}

// 1,100 reports 30 s apart from midnight: the first pass reads 1,000 of them and ends in the
// middle of the 08:20 bucket; the second rereads that bucket whole.
TEST_F(TrafficTest, APassReadsAThousandRowsAndTheNextCatchesUp) {
  std::string values;
  for (int i = 0; i < 1100; ++i) {
    values += std::string(i ? "," : "") + "('SN1',0,'ap','rate_up',''," + std::to_string(i) +
              ",0,'G','run:1@" + std::to_string(i) + "','2025-05-20 00:00:00' + INTERVAL " +
              std::to_string(30 * i) + " SECOND,'2025-05-20 00:00:00' + INTERVAL " +
              std::to_string(30 * i) + " SECOND)";
  }
  db().Exec(
      "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
      "created, updated) VALUES " +
      values);
  const auto mean = [&](const std::string& at) {
    return db().Scalar("SELECT rate_u FROM stats_traffic WHERE agg=10 AND at='2025-05-20 " + at +
                       "'");
  };
  aggNodeTraffic(*pool_, "SN1", 10);
  EXPECT_EQ(Buckets(10).size(), 51u);  // 00:00 to 08:20
  EXPECT_EQ(mean("08:20"), "994.5");   // reports 990 to 999
  aggNodeTraffic(*pool_, "SN1", 10);
  EXPECT_EQ(Buckets(10).size(), 56u);  // to 09:10
  EXPECT_EQ(mean("08:10"), "979.5");   // 970 to 989, as the first pass wrote it
  EXPECT_EQ(mean("08:20"), "999.5");   // 990 to 1009
}

TEST_F(TrafficTest, RetentionCountsBackFromTheNewestBucket) {
  const auto add = [&](const std::string& sn, int agg, const std::string& at) {
    db().Exec("INSERT INTO stats_traffic (sn, at, agg, rate_u, rate_d, chans, sids) VALUES ('" +
              sn + "', '" + at + "', " + std::to_string(agg) + ", 1, 1, '', '')");
  };
  AddNode("SN1");
  AddNode("SN2");
  for (const char* at : {"2025-05-06 10:10", "2025-05-06 10:15", "2025-05-20 10:15"}) {
    add("SN1", 5, at);
  }
  for (const char* at : {"2025-03-21 10:10", "2025-03-21 10:20", "2025-05-20 10:20"}) {
    add("SN1", 10, at);
  }
  for (const char* at : {"2025-05-18 10:14", "2025-05-18 10:15", "2025-05-20 10:15"}) {
    add("SN1", 1, at);
  }
  add("SN2", 5, "2025-01-01 00:00");
  add("SN3", 5, "2024-01-01 00:00");  // not a node: never cleaned
  add("SN3", 5, "2025-01-01 00:00");
  cleanStatsTraffic(*pool_);
  EXPECT_EQ(
      db().Column("SELECT CONCAT_WS(' ', sn, agg, at) FROM stats_traffic ORDER BY sn, agg, at"),
      (std::vector<std::string>{
          "SN1 1 2025-05-18 10:15", "SN1 1 2025-05-20 10:15", "SN1 5 2025-05-06 10:15",
          "SN1 5 2025-05-20 10:15", "SN1 10 2025-03-21 10:20", "SN1 10 2025-05-20 10:20",
          "SN2 5 2025-01-01 00:00", "SN3 5 2024-01-01 00:00", "SN3 5 2025-01-01 00:00"}));

  // A bucket text that does not read ends the pass; the nodes after it wait for the next.
  add("SN1", 5, "2025-05-21 1O:00");
  add("SN2", 5, "2025-02-01 00:00");
  cleanStatsTraffic(*pool_);
  EXPECT_TRUE(log_->Contains("unreadable bucket time '2025-05-21 1O:00' of SN1")) << log_->Text();
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM stats_traffic WHERE sn='SN2'"), "2");
}

}  // namespace
}  // namespace stats
