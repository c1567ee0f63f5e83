// Daily counts and the province ranking over rows written straight into the test schema: the
// day of the oldest network under a zone east of UTC, the UTC millisecond bounds, the session
// texts, and the positions read from JSON texts and numbers.
#include "hub/summary.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hub/fixture.h"
#include "support/zone.h"

namespace hub {
namespace {

class SummaryTest : public testing::HubDbTest {
 protected:
  void SetUp() override { SetUpTables({"network", "node", "telemetry"}); }

  void Net(const std::string& name, std::int64_t created, const std::string& province = "",
           const std::string& props = "NULL") {
    db().Exec("INSERT INTO network (name,owner,province,props,created,updated) VALUES ('" + name +
              "',1,'" + province + "'," + props + "," + std::to_string(created) + ",1)");
  }
  void Node(const std::string& serial, std::int64_t created) {
    db().Exec("INSERT INTO node (network,node_no,serial,created,updated) VALUES ('B:1'," +
              std::to_string(++nodes_) + ",'" + serial + "'," + std::to_string(created) + ",1)");
  }
  void Rx(const std::string& serial, const std::string& prop, const std::string& session,
          const std::string& updated) {
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
        "VALUES ('" +
        serial + "',0,'ap','" + prop + "','',1,0,'E','" + session + "','" + updated + "','" +
        updated + "')");
  }
  std::string Daily(const std::string& date) {
    return platform::WriteJson(dailySummary(*pool_, date).ToJson());
  }

  int nodes_ = 0;
};

// 2025-01-05T00:00:00Z in milliseconds.
constexpr std::int64_t kJan5 = 1736035200000;
constexpr std::int64_t kHour = 3'600'000;

TEST_F(SummaryTest, NoNetworkNoDate) {
  EXPECT_EQ(Daily(""), R"({"date":"","net_cnt":0,"act_cnt":0,"con_cnt":0})");
}

TEST_F(SummaryTest, LocalDateOfTheOldestNetworkWithUtcBounds) {
  const support::ScopedZone zone("CST-8");
  // 05:00 on 5 January in UTC+8 is 21:00 UTC on 4 January: the day is 5 January, whose UTC
  // bounds leave this network out.
  Net("B:1", kJan5 - 3 * kHour);
  Net("B:2", kJan5);
  Net("B:3", kJan5 + 24 * kHour - 1000);
  Net("B:4", kJan5 + 24 * kHour - 500);  // in the last second's fraction: not counted
  Node("N-1", kJan5 - 1000);
  Node("N-2", kJan5 + 12 * kHour);
  EXPECT_EQ(Daily(""), R"({"date":"2025-01-05","net_cnt":2,"act_cnt":1,"con_cnt":0})");
  EXPECT_EQ(Daily("2025-01-04"), R"({"date":"2025-01-04","net_cnt":1,"act_cnt":1,"con_cnt":0})");
  EXPECT_THROW(dailySummary(*pool_, "2025-1-04"), gavel::Failure);
}

TEST_F(SummaryTest, DistinctConnectionSessionsOfTheDay) {
  // 5 January: two nodes under different session texts, at the day's first and last second.
  Rx("N-1", "rx_count", "conn:1", "2025-01-05 00:00:00");
  Rx("N-2", "rx_count", "conn:2", "2025-01-05 23:59:59");
  // 6 January: two nodes under the same text.
  Rx("N-1", "rx_count", "conn:3", "2025-01-06 08:00:00");
  Rx("N-2", "rx_count", "conn:3", "2025-01-06 09:00:00");
  // Never counted: other properties and session kinds, times outside the texts' bounds.
  Rx("N-4", "tx_count", "conn:4", "2025-01-05 12:00:00");
  Rx("N-5", "rx_count", "power:4", "2025-01-05 12:00:00");
  Rx("N-6", "rx_count", "conn:5", "2025-01-04 23:59:59.999");
  Rx("N-7", "rx_count", "conn:6", "2025-01-05 23:59:59.500");
  EXPECT_EQ(Daily("2025-01-05"), R"({"date":"2025-01-05","net_cnt":0,"act_cnt":0,"con_cnt":2})");
  EXPECT_EQ(Daily("2025-01-06"), R"({"date":"2025-01-06","net_cnt":0,"act_cnt":0,"con_cnt":1})");
}

TEST_F(SummaryTest, ProvinceRankingAndPositions) {
  EXPECT_EQ(platform::WriteJson(dataProvince(*pool_)), R"({"position":{},"ranking":null})");
  Net("B:1", 1, "浙江", R"('{"latitude":"30.25","longitude":120.5}')");
  Net("B:2", 1, "浙江", R"('{"latitude":30.5,"longitude":"121"}')");  // returned later: wins
  Net("B:3", 1, "上海", R"('{"latitude":31}')");
  Net("B:4", 1, "", R"('{"latitude":1,"longitude":2}')");
  Net("B:5", 1, "北京", "'{}'");
  Net("B:6", 1, "江苏", R"('{"latitude":"north","longitude":"east"}')");
  const platform::Json got = dataProvince(*pool_);
  EXPECT_EQ(platform::WriteJson(got["position"]),
            R"({"上海":[0,31],"江苏":[0,0],"浙江":[121,30.5]})");
  std::map<std::string, std::int64_t> ranking;
  for (const platform::Json& e : got["ranking"]) ranking[e["name"]] = e["value"];
  EXPECT_EQ(ranking, (std::map<std::string, std::int64_t>{
                         {"上海", 1}, {"北京", 1}, {"江苏", 1}, {"浙江", 2}}));
}

}  // namespace
}  // namespace hub
