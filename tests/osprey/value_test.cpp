/*
 * Checks the text that osprey values turn into: scalars, times, durations, errors and JSON, then
 * multi-line texts, and last the line splitter on its own. TextOf prepares a value and demands a
 * single text, so a table row fails both on a wrong text and on a value that became something
 * else. The expected times depend on the process-wide TZ, which the fixture sets before each of
 * its tests.
 */
#include "osprey/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"

namespace osprey_test {
namespace {

using osprey::Lines;
using osprey::Value;

// The single text a value prepares to ("" and a failure when it is not one text).
std::string TextOf(const Value& v) {
  // Kept in a named local so that the pointer from AsText is not used after a temporary value has
  // gone.
  const Value p = v.Prepared();
  const std::string* s = p.AsText();
  EXPECT_NE(s, nullptr);
  return s ? *s : "";
}

class ValueText : public ::testing::Test {
 protected:
  // TZ counts hours west of Greenwich, so CST-8 lies eight hours east. Setting it before each test
  // undoes a zone chosen by the previous one.
  void SetUp() override { SetZone("CST-8"); }
};

TEST_F(ValueText, ScalarsFollowTheTextRules) {
  struct Case {
    Value value;
    std::string text;
  };
  // The double rows pin where exponents start: 123456.0 stays plain but 1e6 does not, 0.0001 stays
  // plain but 0.00001 does not. Fractions of a second lose trailing zeros: 123456789 + 376543211
  // ns is half a second, written as .5.
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {-42, "-42"},
      {static_cast<std::int8_t>(-1), "-1"},
      {static_cast<std::uint8_t>(255), "255"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {osprey::Hex8{0xa}, "0a"},
      {osprey::Hex16{0xff}, "00ff"},
      {osprey::Hex32{0xdeadbeef}, "deadbeef"},
      {osprey::Hex64{1}, "0000000000000001"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {123456.0, "123456"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-300, "1.5e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1f, "0.10000000149011612"},  // widened to double first
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::complex<double>(1, -2), "(1-2i)"},
      {std::complex<double>(1.5, 2), "(1.5+2i)"},
      {std::complex<float>(0, 1e7f), "(0+1e+07i)"},
      {std::chrono::nanoseconds(0), "0s"},
      {std::chrono::nanoseconds(999), "999ns"},
      {std::chrono::microseconds(2), "2\u00b5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::seconds(61), "1m1s"},
      {std::chrono::hours(1), "1h0m0s"},
      {std::chrono::minutes(90) + std::chrono::milliseconds(3500), "1h30m3.5s"},
      {std::chrono::seconds(-2), "-2s"},
      {kT0, "2024-03-05T14:07:09.123456789+08:00"},
      {kT0 - std::chrono::nanoseconds(123456789), "2024-03-05T14:07:09+08:00"},
      {kT0 + std::chrono::nanoseconds(376543211), "2024-03-05T14:07:09.5+08:00"},
      {gavel::Error("boom"), "boom"},
      {gavel::Error(), "<nil>"},
      {nullptr, "<nil>"},
      {Value(), "<nil>"},
      {platform::Json::parse(R"({"b":[1,2.5],"a":"x<y"})"), R"({"b":[1,2.5],"a":"x<y"})"},
      {"x\t y", "x  y"},
      {std::string_view("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.value), c.text);
}

TEST_F(ValueText, TimeAtZeroOffsetEndsInZ) {
  SetZone("UTC0");
  EXPECT_EQ(TextOf(kT0), "2024-03-05T06:07:09.123456789Z");
  EXPECT_EQ(osprey::RecordTimeText(kT0), "20240305_060709.123Z");
  // The instant stays the same and only its rendering moves: 06:07:09 UTC less 3 h 30 min is
  // 02:37:09.
  SetZone("XYZ+3:30");  // west of Greenwich: negative offset with minutes
  EXPECT_EQ(TextOf(kT0), "2024-03-05T02:37:09.123456789-03:30");
  EXPECT_EQ(osprey::RecordTimeText(kT0), "20240305_023709.123-0330");
}

TEST_F(ValueText, MultiLineTextsBecomeLinesAndBytesStay) {
  EXPECT_EQ(*Value("a\nb").Prepared().AsLines(), (Lines{"a", "b"}));
  // The final newline ends the second line and does not add an empty third one.
  EXPECT_EQ(*Value(gavel::Error("first\nsecond\n")).Prepared().AsLines(),
            (Lines{"first", "second"}));
  const Value bytes = Value::BytesOf("\x01\xff");
  EXPECT_EQ(bytes.Prepared(), bytes);
  const int n = 7;
  const Value ref = Value::RefTo(&n);
  // Preparing leaves a reference as it is; Resolved yields the text of the value behind it, or
  // <nil> for a null pointer.
  EXPECT_TRUE(ref.Prepared().IsRef());
  EXPECT_EQ(*ref.Resolved().AsText(), "7");
  EXPECT_EQ(*Value::RefTo<int>(nullptr).Resolved().AsText(), "<nil>");
  const auto d = std::chrono::milliseconds(250);
  EXPECT_EQ(*Value::RefTo(&d).Resolved().AsText(), "250ms");
}

TEST(SplitLines, CleansAndSplits) {
  struct Case {
    std::string in;
    Lines out;
  };
  // Empty input still gives one empty line, and an empty line between others survives, while those
  // at the end are dropped. The control character literal is in two pieces because \x takes every
  // hex digit that follows and would swallow the d and e of "del".
  const Case cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"trailing \t\r\n\n", {"trailing"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"tab\there", {"tab here"}},
      {"nbsp\u00a0ideo\u3000end", {"nbsp ideo end"}},
      {"ctl\x01\x7f"
       "del",
       {"ctldel"}},
      {"zero\u200bwidth\ufeff", {"zerowidth"}},
      {"\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad\xe6\x96\x87"}},
      {"bad\xff", {"bad\ufffd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(osprey::SplitLines(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace osprey_test
