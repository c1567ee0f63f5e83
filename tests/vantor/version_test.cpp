// The version text of this build.
#include "vantor/version.h"

#include <gtest/gtest.h>

#include "nimbus/version.h"

namespace vantor {
namespace {

TEST(VersionRecordTest, InitVersionSetsTheVersionText) {
  EXPECT_EQ(InitVersion(), "V901.26dez45");
  EXPECT_EQ(nimbus::SysVer(), "V901.26dez45");
}

}  // namespace
}  // namespace vantor
