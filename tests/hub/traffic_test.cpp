// Rate charts from traffic buckets written straight into the test schema: units, marks, the
// windows of the three periods, rows stored twice, and a bucket time that does not read.
#include "hub/traffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/fixture.h"

namespace hub {
namespace {

// One row to store. agg is the bucket's width: the tests see period 1 read width 1, period 7 width
// 5 and period 30 width 10. chans and sids are comma-separated lists.
struct Bucket {
  std::string at;
  int agg;
  double up, down;
  std::string chans, sids;
};

class TrafficTest : public testing::HubDbTest {
 protected:
  void SetUp() override { SetUpTables({"stats_traffic"}); }

  // The chart of the buckets as JSON text, asked for under a serial of its own.
  std::string Chart(const std::vector<Bucket>& buckets, const std::string& unit, int period) {
    // Rows of earlier calls stay in the table, so each call takes a new serial, SN-1, SN-2 and so
    // on, and its chart holds just its own buckets.
    const std::string sn = "SN-" + std::to_string(++serials_);
    for (const Bucket& b : buckets) {
      // The values are joined into the statement unescaped, so a bucket's texts must hold no
      // single quote.
      db().Exec("INSERT INTO stats_traffic (sn,at,agg,rate_u,rate_d,chans,sids) VALUES ('" + sn +
                "','" + b.at + "'," + std::to_string(b.agg) + "," + std::to_string(b.up) + "," +
                std::to_string(b.down) + ",'" + b.chans + "','" + b.sids + "')");
    }
    return platform::WriteJson(getTrafficStats(*pool_, sn, unit, period).ToJson());
  }

  int serials_ = 0;
};

// A mark's JSON: the colour and time of the earlier bucket, then the later time.
std::string Mark(const char* color, const std::string& from, const std::string& to) {
  // The expected charts are compared as text, so the order of the keys here matters as much as
  // their values.
  return std::string(R"([{"itemStyle":{"color":")") + color + R"("},"xAxis":")" + from +
         R"("},{"xAxis":")" + to + R"("}])";
}
constexpr char kChan[] = "rgba(135,206,235,0.5)";
constexpr char kSess[] = "rgba(255,182,193,0.5)";
// With no bucket to show, the three columns are null, not empty lists, and there is no marks key.
constexpr char kNone[] = R"({"time":null,"rate_up":null,"rate_down":null})";

// Stored rates are divided by 131072 for "M" and by 128 for "K", then written with three decimals:
// 131072 gives 1.000, 1280 gives 0.010 in "M" but 10.000 in "K".
TEST_F(TrafficTest, RatesAndMarks) {
  const std::string t1 = "2024-05-20 10:00";
  const std::string t2 = "2024-05-20 10:10";
  const std::string t3 = "2024-05-20 10:20";
  struct Case {
    std::string name;
    std::vector<Bucket> buckets;
    std::string unit;
    std::string want;
  };
  // A mark spans two neighbouring buckets unless both hold the same single member. In the
  // three-bucket case t1 to t2 is marked for the channel although "36,149" and "149,36" have the
  // same members, since the earlier set has two; t2 to t3 has no session mark, since both hold
  // just run:6.
  const std::vector<Case> cases = {
      {"no bucket at all", {}, "M", kNone},
      {"buckets of other widths only",
       {{t1, 5, 1, 1, "36", "run:1"}, {t1, 1, 1, 1, "", ""}},
       "M",
       kNone},
      {"one bucket: one point",
       {{t1, 10, 131072, 1280, "36,149", "run:1,run:2"}},
       "M",
       R"({"time":[")" + t1 + R"("],"rate_up":["1.000"],"rate_down":["0.010"]})"},
      {"kilobits",
       {{t1, 10, 1280, 64, "36", "run:1"}},
       "K",
       R"({"time":[")" + t1 + R"("],"rate_up":["10.000"],"rate_down":["0.500"]})"},
      {"equal single sets: no mark",
       {{t1, 10, 0, 0, "36", "run:5"}, {t2, 10, 0, 0, "36", "run:5"}},
       "M",
       R"({"time":[")" + t1 + R"(",")" + t2 +
           R"("],"rate_up":["0.000","0.000"],"rate_down":["0.000","0.000"]})"},
      {"an earlier set of two marks, a changed one too, the channel first",
       {{t1, 10, 0, 0, "36,149", "run:5"},
        {t2, 10, 0, 0, "149,36", "run:6"},
        {t3, 10, 0, 0, "36", "run:6"}},
       "M",
       R"({"time":[")" + t1 + R"(",")" + t2 + R"(",")" + t3 +
           R"("],"rate_up":["0.000","0.000","0.000"],"rate_down":["0.000","0.000","0.000"],)" +
           R"("marks":[)" + Mark(kChan, t1, t2) + "," + Mark(kSess, t1, t2) + "," +
           Mark(kChan, t2, t3) + "]}"},
      {"channel 36 then 149",
       {{t1, 10, 0, 0, "36", "run:5"}, {t2, 10, 0, 0, "149", "run:5"}},
       "M",
       R"({"time":[")" + t1 + R"(",")" + t2 +
           R"("],"rate_up":["0.000","0.000"],"rate_down":["0.000","0.000"],"marks":[)" +
           Mark(kChan, t1, t2) + "]}"},
      {"empty columns are one empty member each",
       {{t1, 10, 0, 0, "", ""}, {t2, 10, 0, 0, "", ""}, {t3, 10, 0, 0, "", "run:1"}},
       "M",
       R"({"time":[")" + t1 + R"(",")" + t2 + R"(",")" + t3 +
           R"("],"rate_up":["0.000","0.000","0.000"],"rate_down":["0.000","0.000","0.000"],)" +
           R"("marks":[)" + Mark(kSess, t2, t3) + "]}"},
      {"a bucket stored twice is listed twice",
       {{t1, 10, 131072, 0, "36", "run:1"}, {t1, 10, 262144, 0, "36", "run:1"}},
       "M",
       R"({"time":[")" + t1 + R"(",")" + t1 +
           R"("],"rate_up":["1.000","2.000"],"rate_down":["0.000","0.000"]})"},
  };
  // Period 30 reads width 10, which is why the case with widths 5 and 1 alone expects the null
  // chart.
  for (const Case& c : cases) EXPECT_EQ(Chart(c.buckets, c.unit, 30), c.want) << c.name;
}

// The window starts exactly the period's days before the newest bucket of its own width, and that
// first moment is included. For period 7 the newest is 2024-05-20 10:15, so 05-13 10:15 is in and
// 05-13 10:10 is out. The width 2 bucket at 10:16 is newer than those of width 1, yet it neither
// shows up nor moves their window.
TEST_F(TrafficTest, PeriodWindowsCountBackFromTheNewestBucket) {
  // The newest bucket of each width lies years in the past: the window does not follow today.
  const std::vector<Bucket> buckets = {
      {"2024-05-13 10:10", 5, 0, 0, "", ""},  {"2024-05-13 10:15", 5, 0, 0, "", ""},
      {"2024-05-20 10:15", 5, 0, 0, "", ""},  {"2024-04-20 10:10", 10, 0, 0, "", ""},
      {"2024-04-20 10:20", 10, 0, 0, "", ""}, {"2024-05-20 10:20", 10, 0, 0, "", ""},
      {"2024-05-19 10:14", 1, 0, 0, "", ""},  {"2024-05-19 10:15", 1, 0, 0, "", ""},
      {"2024-05-20 10:15", 1, 0, 0, "", ""},  {"2024-05-20 10:16", 2, 0, 0, "", ""},
  };
  struct Case {
    int period;
    std::vector<std::string> times;
  };
  for (const Case& c : {Case{7, {"2024-05-13 10:15", "2024-05-20 10:15"}},
                        Case{30, {"2024-04-20 10:20", "2024-05-20 10:20"}},
                        Case{1, {"2024-05-19 10:15", "2024-05-20 10:15"}}}) {
    // Just the times are compared; rates and marks are left to the test above.
    const platform::Json got = platform::ParseJson(Chart(buckets, "M", c.period));
    EXPECT_EQ(got["time"], platform::Json(c.times)) << c.period;
  }
}

// The time has a "T" where the other tests have a space. Its width of 10 matters: period 30 would
// pass over a row of another width without reading its time.
TEST_F(TrafficTest, UnreadableBucketTimeRaises) {
  EXPECT_THROW(Chart({{"2024-05-20T10:15", 10, 0, 0, "", ""}}, "M", 30), gavel::Failure);
}

}  // namespace
}  // namespace hub
