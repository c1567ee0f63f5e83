/*
 * Pins how serial text is parsed, printed and measured. The parse table gives each text to Parse
 * on a copy of one start value and compares the error, the fields and the String form. A text of
 * the wrong shape leaves the value as it was, while a zero sequence or an overlong serial reports
 * an error with the parsed fields already stored. The last test checks the column limit through
 * SerialFits, which takes text of no particular shape.
 */
#include "nimbus/sn.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbus {
namespace {

struct ParseCase {
  std::string text;
  std::string error;  // "" for success
  SN parsed;          // the value after Parse (unchanged start value on "invalid serial")
  std::string canonical;
};

TEST(SNTest, ParseTable) {
  // Distinct, non-empty fields let a row tell an untouched value from one that was cleared.
  const SN start{"OLD", "0000", 7};
  const std::string long_model(60, 'M');
  const ParseCase cases[] = {
      {"  kdw4tmr07-2401-12 ", "", {"KDW4TMR07", "2401", 12}, "KDW4TMR07-2401-00012"},
      {"A-B-1234-5", "", {"A-B", "1234", 5}, "A-B-1234-00005"},
      {"m.1-ab01b-99999", "", {"M.1", "AB01B", 99999}, "M.1-AB01B-99999"},
      {"\tX-2401-1\n", "", {"X", "2401", 1}, "X-2401-00001"},
      {"X-2401-0", "serial sequence overflow", {"X", "2401", 0}, "X-2401-00000"},
      {"X-2401-00000", "serial sequence overflow", {"X", "2401", 0}, "X-2401-00000"},
      {"X-2401-123456", "invalid serial", start, "OLD-0000-00007"},
      {"X-24C1-1", "invalid serial", start, "OLD-0000-00007"},
      {"X-240-1", "invalid serial", start, "OLD-0000-00007"},
      {"-2401-1", "invalid serial", start, "OLD-0000-00007"},
      {"X_Y-2401-1", "invalid serial", start, "OLD-0000-00007"},
      {"X-2401-1 trailing", "invalid serial", start, "OLD-0000-00007"},
      {"", "invalid serial", start, "OLD-0000-00007"},
      // 60 + 1 + 4 + 1 + 5 = 71 characters.
      {long_model + "-2401-1",
       "serial must not exceed 64 characters",
       {long_model, "2401", 1},
       long_model + "-2401-00001"},
      // 53 + 1 + 4 + 1 + 5 = 64 characters: the longest valid serial.
      {std::string(53, 'M') + "-2401-1",
       "",
       {std::string(53, 'M'), "2401", 1},
       std::string(53, 'M') + "-2401-00001"},
      {std::string(54, 'M') + "-2401-1",
       "serial must not exceed 64 characters",
       {std::string(54, 'M'), "2401", 1},
       std::string(54, 'M') + "-2401-00001"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    SN sn = start;
    const gavel::Error err = sn.Parse(c.text);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(sn, c.parsed);
    EXPECT_EQ(sn.String(), c.canonical);
  }
}

TEST(SNTest, StringUpperCasesAndPads) {
  EXPECT_EQ((SN{"ab", "2401", 42}).String(), "AB-2401-00042");
  // Five digits is the least width, not a limit: 123456 prints in full here, though Parse refuses
  // six digits.
  EXPECT_EQ((SN{"ab", "2401", 123456}).String(), "AB-2401-123456");
}

// A serial taken as it is fits its column by characters, not bytes.
TEST(SNTest, SerialFitsCountsCharacters) {
  std::string wide;
  // The character takes three bytes in UTF-8, so wide holds 64 characters in 192 bytes.
  for (int i = 0; i < 64; ++i) wide += "序";
  const struct {
    std::string text;
    bool fits;
  } cases[] = {
      {"", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {wide, true},
      {wide + "a", false},
      {std::string(64, '\xff'), true},  // an invalid byte is one character
      {std::string(65, '\xff'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialFits(c.text), c.fits) << c.text.size();
}

}  // namespace
}  // namespace nimbus
