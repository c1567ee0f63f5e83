// The built-in texts in the text table: inserted at start where no row exists, edited rows
// kept, and read back through the localizer in any language.
#include "vantor/lang.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace vantor {
namespace {

class BuiltinTextsTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip raised in the base SetUp does not leave this one, so without the check OpenDb would
    // run with no database behind it.
    if (IsSkipped()) return;
    handle_ = support::OpenDb(address());
  }

  std::unique_ptr<tabula::DB> handle_;
};

TEST_F(BuiltinTextsTest, FreshDatabaseGetsEveryTextAsDefaultRow) {
  ASSERT_EQ(BuiltinTexts().size(), 100u);
  ASSERT_FALSE(InitTexts(*handle_));

  std::vector<support::Row> want;
  // The query sorts by tag in binary collation while want keeps the order of BuiltinTexts, so the
  // two match only if that table is itself in byte order of its tags.
  for (const auto& [tag, txt] : BuiltinTexts()) want.push_back({tag, txt, "1"});
  EXPECT_EQ(db().Query("SELECT tag, txt, def FROM lang WHERE lng='zh_CN'"
                       " ORDER BY tag COLLATE utf8mb4_bin"),
            want);
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM lang WHERE lng='zh-Hans' AND def=1"), "4");
  // 100 rows for zh_CN plus 4 for zh-Hans, leaving no other language with rows.
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM lang"), "104");
}

TEST_F(BuiltinTextsTest, RowsPresentBeforeTheStartWinAndDefaultsAnswerEveryLanguage) {
  ASSERT_FALSE(InitTexts(*handle_));
  db().Exec("UPDATE lang SET txt='网络%s不存在（已编辑）' WHERE tag='invalid_net' AND lng='zh_CN'");
  // No language is named, so every row of the tag goes; the total of 104 below shows that the
  // second InitTexts put back exactly what was missing.
  db().Exec("DELETE FROM lang WHERE tag='sn'");
  ASSERT_FALSE(InitTexts(*handle_));  // a restart

  EXPECT_EQ(db().Scalar("SELECT txt FROM lang WHERE tag='invalid_net' AND lng='zh_CN'"),
            "网络%s不存在（已编辑）");
  EXPECT_EQ(db().Scalar("SELECT txt FROM lang WHERE tag='sn' AND lng='zh_CN'"), "序列号");
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM lang"), "104");

  // There is no row for "en", so the answer comes from the default row, edit included.
  EXPECT_EQ(nimbus::L10N("en")("invalid_net", "N-1"), "网络N-1不存在（已编辑）");
  EXPECT_EQ(nimbus::L10N("zh-Hant")("node_name_exists", "a", "b"),
            "名称'a'已被同网络下节点'b'占用");
  EXPECT_EQ(nimbus::L10N("zh_CN")("role_developer"), "开发者");
}

}  // namespace
}  // namespace vantor
