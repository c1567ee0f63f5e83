// Roles against the test database: the row mask rule, role tests over bits 40 to 63 only,
// the table InitRoles makes, SetRole's refusals and kept rows, Values and the JSON form.
#include "nimbus/role.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace nimbus {
namespace {

using support::Row;

TEST(RoleMaskTest, RowMaskTable) {
  struct Case {
    std::int64_t id;
    std::uint64_t mask;
  };
  const std::vector<Case> cases = {
      {1, 1ULL << 40}, {2, 1ULL << 41},       {24, 1ULL << 63}, {0, 1ULL << 39}, {25, 0}, {216, 0},
      {217, 1},        {-1, 1ULL << 38},  // -1 & 0xFF = 255: (255 + 39) % 256
      {-127, 0},       {256 + 3, 1ULL << 42},
  };
  for (const Case& c : cases) EXPECT_EQ(RowMask(c.id), c.mask) << c.id;
  EXPECT_EQ(kRole2.bits, 1ULL << 41);
  EXPECT_EQ(kRole24.bits, 1ULL << 63);
  EXPECT_EQ(RoleMask(8), 1ULL << 47);
  for (int bad : {1, 25, 0}) {
    try {
      RoleMask(bad);
      ADD_FAILURE() << bad;
    } catch (const gavel::Failure& f) {
      EXPECT_EQ(f.error().Text(), "invalid role index " + std::to_string(bad));
    }
  }
}

TEST(RoleMaskTest, IsLooksAtRoleBitsOnly) {
  const Role admin = kRoleAdmin;
  EXPECT_TRUE(admin.Is((1ULL << 40) | 12345));
  EXPECT_TRUE(Role(kRoleBits).Is(kRole24));
  EXPECT_FALSE(Role(kAccountBits).Is(kAccountBits));  // the account part never matches
  EXPECT_FALSE(Role(0).Is(kRoleBits));
  EXPECT_FALSE(Role(1ULL << 39).Is(1ULL << 39));  // index 0's mask
  EXPECT_TRUE(Role(kRole2 | kRole3).Is(kRole3));
}

class RoleTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
    handle_ = support::OpenDb(address());
    ASSERT_FALSE(InitI18N(*handle_, "lang", "zh_CN", {}));
    ASSERT_FALSE(InitRoles(*handle_, "role"));
  }
  void TearDown() override {
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  static std::vector<int> Indexes(const std::vector<roleInfo>& roles) {
    std::vector<int> out;
    for (const roleInfo& r : roles) out.push_back(r.Idx);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<support::ReportCapture> log_;
  std::unique_ptr<tabula::DB> handle_;
};

TEST_F(RoleTest, InitCreatesTheTableAndRewritesTheAdministrator) {
  EXPECT_EQ(db().Query("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-'),"
                       " COLUMN_COMMENT, COLUMN_KEY FROM information_schema.COLUMNS WHERE"
                       " TABLE_SCHEMA=DATABASE() AND TABLE_NAME='role' ORDER BY ORDINAL_POSITION"),
            (std::vector<Row>{
                {"id", "tinyint(4)", "NO", "-", "ID", "PRI"},
                {"name", "varchar(32)", "NO", "-", "名称", "UNI"},
                {"memo", "varchar(255)", "YES", "''", "备注", ""},
                {"created", "datetime(3)", "NO", "current_timestamp(3)", "", ""},
                {"updated", "datetime(3)", "NO", "current_timestamp(3)", "", ""},
            }));
  EXPECT_EQ(db().Scalar("SELECT CONCAT(TABLE_COMMENT,' ',TABLE_COLLATION) FROM "
                        "information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                        "TABLE_NAME='role'"),
            "角色 utf8mb4_unicode_520_ci");
  // A note on the administrator, or another row that took its name, does not survive a start.
  db().Exec("UPDATE role SET memo='x', name='renamed' WHERE id=1");
  db().Exec("INSERT INTO role (id,name) VALUES (7,'nimbus:role_admin')");
  ASSERT_FALSE(InitRoles(*handle_, "role"));
  EXPECT_EQ(db().Query("SELECT id,name,memo FROM role"),
            (std::vector<Row>{{"1", "nimbus:role_admin", ""}}));
  EXPECT_TRUE(InitRoles(*handle_, "role; DROP TABLE role"));
}

TEST_F(RoleTest, SetRoleRefusalsAndKeptRows) {
  ASSERT_FALSE(SetRole(2, "  role_developer ", "开发者"));
  for (const std::uint8_t bad : {std::uint8_t{1}, std::uint8_t{25}}) {
    const gavel::Error err = SetRole(bad, "x", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "invalid role index (" + std::to_string(bad) + ")");
  }
  const gavel::Error blank = SetRole(3, " \t ", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank.Text(), "role name cannot be empty");
  EXPECT_TRUE(log_->Contains("role name cannot be empty"));
  // Same index, or another index with a taken name: no change, no failure.
  EXPECT_FALSE(SetRole(2, "other", "y"));
  EXPECT_FALSE(SetRole(4, "role_developer", "z"));
  EXPECT_EQ(db().Query("SELECT id,name,memo FROM role ORDER BY id"),
            (std::vector<Row>{{"1", "nimbus:role_admin", ""}, {"2", "role_developer", "开发者"}}));
  const std::optional<roleInfo> dev = GetRole(2);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Name, "role_developer");
  EXPECT_EQ(dev->Role.bits, 1ULL << 41);
  EXPECT_FALSE(dev->ll);
  EXPECT_FALSE(GetRole(3));
}

TEST_F(RoleTest, ValuesListOnlyDefinedRoleBitsAndJsonForm) {
  // Rows outside 1..24 load but never list; a blank name is skipped.
  db().Exec(
      "INSERT INTO role (id,name,memo) VALUES (0,'zero',NULL),(30,'thirty',''),"
      "(24,'top','m'),(5,'   ','')");
  ASSERT_FALSE(SetRole(2, "role_developer", "开发者"));  // reloads
  EXPECT_EQ(Indexes(Role(kRoleBits).Values()), (std::vector<int>{1, 2, 24}));
  EXPECT_EQ(Indexes(Role(kAccountBits).Values()), std::vector<int>{});
  EXPECT_EQ(Indexes(Role(kRole5 | kRole24).Values()), std::vector<int>{24});
  EXPECT_TRUE(GetRole(0));  // loaded, with bit 39 as its mask
  EXPECT_FALSE(GetRole(5));

  const Localizer ll("zh-Hans");
  const std::vector<roleInfo> admin = kRoleAdmin.Values(&ll);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].Name, "管理员");
  EXPECT_FALSE(admin[0].ll);
  EXPECT_EQ(GetRole(1)->Name, "nimbus:role_admin");  // the map keeps plain names

  EXPECT_EQ(
      platform::WriteJson(GetRole(1)->MarshalJSON()),
      R"({"idx":1,"mask":"000001","memo":"","name":"nimbus:role_admin","role":"1099511627776"})");
  EXPECT_EQ(GetRole(24)->MarshalJSON()["mask"], "800000");
  EXPECT_EQ(GetRole(24)->MarshalJSON()["role"], "9223372036854775808");
}

}  // namespace
}  // namespace nimbus
