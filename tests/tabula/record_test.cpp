// Reading rows: the accessors' readings of column texts and the JSON forms of rows.
#include "tabula/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tabula::Record;
using tabula::Records;

// A text must be a decimal number from end to end or it reads as 0, as NULL and a missing column
// do, so a caller cannot tell these from a stored 0. Out of range goes to the nearer limit:
// 9223372036854775808, one past the maximum, reads as the maximum.
TEST(RecordAccessors, IntReadsDecimalAndSaturates) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"-17", -17},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"12abc", 0},
      {"1.5", 0},
      {" 1", 0},
      {"", 0},
      {"-", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const Record r{{"v", c.text}};
    EXPECT_EQ(r.Int("v"), c.want) << c.text.value_or("NULL");
  }
  EXPECT_EQ(Record{}.Int("missing"), 0);
}

TEST(RecordAccessors, Float64AndTexts) {
  const Record r{{"f", "2.5"},    {"neg", "-1e3"},        {"big", "1e999"}, {"nbig", "-1e999"},
                 {"bad", "2.5x"}, {"null", std::nullopt}, {"empty", ""}};
  EXPECT_EQ(r.Float64("f"), 2.5);
  EXPECT_EQ(r.Float64("neg"), -1000);
  // 1e999 is well formed but past the range of a double, so it becomes infinity of its sign; 2.5x
  // is malformed and gives 0, not its leading 2.5.
  EXPECT_EQ(r.Float64("big"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.Float64("nbig"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.Float64("bad"), 0);
  EXPECT_EQ(r.Float64("null"), 0);

  EXPECT_EQ(r.Str("null"), "");
  // The flag is false for NULL and for a missing column alike, so it does not tell the two apart.
  EXPECT_EQ(r.NStr("null"), std::make_pair(std::string(), false));
  EXPECT_EQ(r.NStr("missing"), std::make_pair(std::string(), false));
  EXPECT_EQ(r.NStr("empty"), std::make_pair(std::string(), true));  // empty is not NULL
  EXPECT_EQ(r.NStr("f"), std::make_pair(std::string("2.5"), true));
}

TEST(RecordAccessors, TimeReadsRfc3339) {
  using namespace std::chrono;
  // The expected instant in UTC. An offset is taken off the written time: 12:20:30+02:00 and
  // 05:50:30-04:30 both give 10:20:30.
  const auto base = sys_days(year{2024} / 7 / 1) + hours(10) + minutes(20) + seconds(30);
  struct Case {
    std::string text;
    std::optional<tabula::TimePoint> want;
  } cases[] = {
      {"2024-07-01T10:20:30Z", base},
      {"2024-07-01T12:20:30+02:00", base},
      {"2024-07-01T05:50:30-04:30", base},
      {"2024-07-01T12:20:30.123456789+02:00",
       time_point_cast<tabula::TimePoint::duration>(base + nanoseconds(123456789))},
      {"2024-07-01T10:20:30.5Z", base + milliseconds(500)},
      {"2024-07-01 10:20:30Z", std::nullopt},
      {"2024-07-01T10:20:30", std::nullopt},
      {"2024-02-30T10:20:30Z", std::nullopt},
      {"2024-07-01T10:20:30.Z", std::nullopt},
      {"2024-07-01T10:20:30+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const Record r{{"t", c.text}};
    const auto [t, ok] = r.NTime("t");
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    // A refused text gives the default TimePoint from both accessors, so only NTime's flag shows
    // the failure.
    EXPECT_EQ(t, c.want.value_or(tabula::TimePoint{})) << c.text;
    EXPECT_EQ(r.Time("t"), c.want.value_or(tabula::TimePoint{})) << c.text;
  }
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_FALSE((Record{{"t", std::nullopt}}.NTime("t").second));
}

TEST(RecordJson, SortedKeysNullsAndEscapes) {
  const Record r{{"b", "x<y>&z"}, {"a", std::nullopt}, {"B", ""}, {"\xc3\xa9", "1"}};
  EXPECT_EQ(r.MarshalJSON(), R"({"B":"","a":null,"b":"x\u003cy\u003e\u0026z","é":"1"})");
  EXPECT_EQ(Record{}.MarshalJSON(), "{}");
  EXPECT_EQ(Records{}.MarshalJSON(), "[]");
  EXPECT_EQ((Records{Record{{"n", "1"}}, Record{}}).MarshalJSON(), R"([{"n":"1"},{}])");
  // The way through platform::Json must give the same text as MarshalJSON, key order and escapes
  // included.
  const platform::Json j = Records{r};
  EXPECT_EQ(platform::WriteJson(j), "[" + r.MarshalJSON() + "]");
}

}  // namespace
