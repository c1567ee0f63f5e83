/*
 * Checks how AnyInt turns a JSON value into a 64-bit integer, and what ExeName returns. Values
 * that convert sit in one table and refusals in two others, where the result must be 0 beside the
 * error. Texts follow their own path: after a 0x prefix the remainder is read in base 16, and
 * otherwise the whole text must be a decimal integer.
 */
#include "nimbus/util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nimbus {
namespace {

using platform::Json;

TEST(AnyIntTest, Converts) {
  // Fractions are cut towards zero, so 3.99 gives 3 and -3.99 gives -3. The largest unsigned value
  // wraps to -1 instead of failing. A sign may follow the hexadecimal prefix: 0x-10 is -16.
  const struct {
    Json value;
    std::int64_t want;
  } cases[] = {
      {Json(42), 42},
      {Json(-7), -7},
      {Json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {Json(std::uint64_t{18446744073709551615u}), -1},  // wraps
      {Json(3.99), 3},
      {Json(-3.99), -3},
      {Json(1.0e18), 1000000000000000000},
      {Json(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {Json::parse("1690000000123.7"), 1690000000123},
      {Json("0x1F"), 31},
      {Json("0X1f"), 31},
      {Json("0x-10"), -16},
      {Json("0x7fffffffffffffff"), std::numeric_limits<std::int64_t>::max()},
      {Json("123"), 123},
      {Json("+5"), 5},
      {Json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {Json("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto [n, err] = AnyInt(c.value);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, c.want);
  }
}

TEST(AnyIntTest, Fails) {
  // Messages quote the text left after the prefix is removed, so 0x alone reports an empty text.
  // Well-formed digits beyond the range get a message of their own.
  const struct {
    Json value;
    std::string error;
  } cases[] = {
      {Json("12abc"), R"(parsing "12abc": invalid syntax)"},
      {Json(" 12"), R"(parsing " 12": invalid syntax)"},
      {Json(""), R"(parsing "": invalid syntax)"},
      {Json("-"), R"(parsing "-": invalid syntax)"},
      {Json("0x"), R"(parsing "": invalid syntax)"},
      {Json("0xfg"), R"(parsing "fg": invalid syntax)"},
      {Json("1.5"), R"(parsing "1.5": invalid syntax)"},
      {Json("9223372036854775808"), R"(parsing "9223372036854775808": value out of range)"},
      {Json("-9223372036854775809"), R"(parsing "-9223372036854775809": value out of range)"},
      {Json("99999999999999999999999"), R"(parsing "99999999999999999999999": value out of range)"},
      {Json("0x8000000000000000"), R"(parsing "8000000000000000": value out of range)"},
      {Json(true), "anyInt: cannot cast 'bool' into 'int64'"},
      {Json(nullptr), "anyInt: cannot cast '<nil>' into 'int64'"},
      {Json::array({1}), "anyInt: cannot cast '[]interface {}' into 'int64'"},
      {Json::object({{"a", 1}}), "anyInt: cannot cast 'map[string]interface {}' into 'int64'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto [n, err] = AnyInt(c.value);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(n, 0);
  }
}

// Floats without an integer counterpart have no natural result; they must fail cleanly
// (the sanitizer build checks that no undefined conversion happens).
TEST(AnyIntTest, FloatsOutsideTheRangeFail) {
  // 2^63 is the first double above the range, and -9223372036854777856 is the next double below
  // -2^63, as doubles there lie 2048 apart. -2^63 itself converts, as the first table shows.
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          9223372036854775808.0,
                          -9223372036854777856.0,
                          1e300};
  for (const double d : cases) {
    SCOPED_TRACE(d);
    const auto [n, err] = AnyInt(Json(d));
    EXPECT_TRUE(err);
    EXPECT_EQ(n, 0);
  }
}

// The expected text is the name of the built test program, so renaming that target breaks this
// test.
TEST(ExeNameTest, IsTheTestBinary) { EXPECT_EQ(ExeName(), "test_nimbus"); }

}  // namespace
}  // namespace nimbus
