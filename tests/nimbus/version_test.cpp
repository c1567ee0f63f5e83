/*
 * Checks that a version number is picked out of free text, and that the system version text is
 * built, kept and read back.
 */
#include "nimbus/version.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbus {
namespace {

TEST(VersionTest, ParseVersionTable) {
  // Reading starts at the first digit and takes at most three parts: x.5 gives 5, v1..2 stops at
  // the empty part, and an oversized part is clamped to 2147483647.
  const struct {
    std::string text;
    Version want;
  } cases[] = {
      {"fw 1.2.3-rc4", {1, 2, 3}},
      {"V12.34beta", {12, 34, 0}},
      {"abc", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"7", {7, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"v1..2", {1, 0, 0}},
      {"x.5", {5, 0, 0}},
      {"99999999999999999999.1", {2147483647, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseVersion(c.text), c.want);
  }
}

TEST(VersionTest, String) {
  EXPECT_EQ((Version{1, 2, 3}).String(), "1.2.3");
  EXPECT_EQ((Version{}).String(), "0.0.0");
}

// One test owns the process-wide text, so the steps run in order.
TEST(VersionTest, SysVerSetsAndReads) {
  EXPECT_EQ(SysVer("12", "a1b2c3d", "master"), "V12.a1b2c3d");
  EXPECT_EQ(SysVer(), "V12.a1b2c3d");
  EXPECT_EQ(SysVer("12", "a1b2c3d", "dev"), "V12.a1b2c3d/dev");
  EXPECT_EQ(SysVer(), "V12.a1b2c3d/dev");
  EXPECT_EQ(SysVer("12"), "V12.");
  EXPECT_EQ(SysVer("901", "26dez45"), "V901.26dez45");
  // The branch is left out when it is exactly master; Master differs in case, so it is appended.
  EXPECT_EQ(SysVer("1", "2", "Master"), "V1.2/Master");
  EXPECT_EQ(SysVer(), "V1.2/Master");
}

}  // namespace
}  // namespace nimbus
