// Localised texts against the test database: the table InitI18N makes and fills, the lookup
// order and its results, database failures, and the choice of a request's language.
#include "nimbus/l10n.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gavel/gavel.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace nimbus {
namespace {

using support::Row;

using CaptureLog = support::ReportCapture;

// Gives each test its own database handle and a log that can be searched. The texts, their cache
// and the log writer outlive a single test, so tests call Init themselves before they look
// anything up.
class L10nTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns here like any other call, so without this check the code
    // below would go on to open a database.
    if (IsSkipped()) return;
    log_ = std::make_shared<CaptureLog>();
    gavel::SetLogWriter(log_);
    handle_ = support::OpenDb(address());
  }
  void TearDown() override {
    // The writer is global; putting stderr back keeps later tests from reporting into this test's
    // capture.
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  // A new start of the process as far as the texts go: InitI18N drops what was cached.
  void Init(const Texts& texts = {}, std::string_view table = "lang") {
    // A failed ASSERT leaves only this helper, not the test that called it. The texts passed in
    // are stored under zh_CN as default rows.
    ASSERT_FALSE(InitI18N(*handle_, table, "zh_CN", texts)) << "InitI18N failed";
  }

  std::shared_ptr<CaptureLog> log_;
  // InitI18N remembers this handle for later lookups, so it has to live as long as the test makes
  // any.
  std::unique_ptr<tabula::DB> handle_;
};

// Two texts are passed in, yet six rows are expected: InitI18N adds four nimbus: texts of its own
// under zh-Hans. A second start must then leave edited rows as they are.
TEST_F(L10nTest, InitCreatesTheTableAndInsertsRowsKeepingExistingOnes) {
  Init({{"invalid_net", "网络'%s'不存在"}, {"sn", "序列号"}});

  EXPECT_EQ(db().Query("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-'),"
                       " COLUMN_COMMENT, COLUMN_KEY FROM information_schema.COLUMNS WHERE"
                       " TABLE_SCHEMA=DATABASE() AND TABLE_NAME='lang' ORDER BY ORDINAL_POSITION"),
            (std::vector<Row>{
                {"lng", "varchar(8)", "NO", "-", "语言标识", "PRI"},
                {"tag", "varchar(32)", "NO", "-", "信息标识", "PRI"},
                {"txt", "varchar(1024)", "NO", "-", "文字内容", ""},
                {"def", "tinyint(4)", "NO", "0", "是否为默认语言", ""},
                {"created", "datetime(3)", "NO", "current_timestamp(3)", "", ""},
                {"updated", "datetime(3)", "NO", "current_timestamp(3)", "", ""},
            }));
  EXPECT_EQ(db().Query("SELECT ENGINE, TABLE_COLLATION, TABLE_COMMENT FROM"
                       " information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND"
                       " TABLE_NAME='lang'"),
            (std::vector<Row>{{"InnoDB", "utf8mb4_unicode_520_ci", "语言定义"}}));
  // The key order is tag, then lng, the reverse of the column order, so rows of one tag lie
  // together whatever their language.
  EXPECT_EQ(db().Query("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE"
                       " TABLE_SCHEMA=DATABASE() AND TABLE_NAME='lang' AND INDEX_NAME='PRIMARY'"
                       " ORDER BY SEQ_IN_INDEX"),
            (std::vector<Row>{{"tag"}, {"lng"}}));
  EXPECT_EQ(db().Scalar("SELECT EXTRA FROM information_schema.COLUMNS WHERE"
                        " TABLE_SCHEMA=DATABASE() AND TABLE_NAME='lang' AND COLUMN_NAME='updated'"),
            "on update current_timestamp(3)");

  const std::vector<Row> want{
      {"invalid_net", "zh_CN", "网络'%s'不存在", "1"},
      {"nimbus:err_passwd_charset", "zh-Hans", "密码只允许使用0x20(空格)到0x7E(~)之间的字符", "1"},
      {"nimbus:err_passwd_length", "zh-Hans", "密码长度必须为6~16个字符", "1"},
      {"nimbus:err_passwd_strength", "zh-Hans",
       "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类", "1"},
      {"nimbus:role_admin", "zh-Hans", "管理员", "1"},
      {"sn", "zh_CN", "序列号", "1"},
  };
  // The binary collation fixes the row order independently of the table's own collation.
  const std::string rows = "SELECT tag, lng, txt, def FROM lang ORDER BY tag COLLATE utf8mb4_bin";
  EXPECT_EQ(db().Query(rows), want);

  // Edited rows survive a restart; rows of other languages are left alone.
  db().Exec("UPDATE lang SET txt='网络%s不存在!' WHERE tag='invalid_net'");
  db().Exec("UPDATE lang SET txt='超级管理员' WHERE tag='nimbus:role_admin'");
  // With def left out the row takes the default 0, so it can answer for en but not stand in for
  // other languages.
  db().Exec("INSERT INTO lang (lng,tag,txt) VALUES ('en','sn','Serial')");
  Init({{"invalid_net", "网络'%s'不存在"}, {"sn", "序列号"}});
  // Six rows from the first start plus the en row make 7; the second start must add none.
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM lang"), "7");
  EXPECT_EQ(db().Scalar("SELECT txt FROM lang WHERE tag='invalid_net'"), "网络%s不存在!");
  EXPECT_EQ(db().Scalar("SELECT txt FROM lang WHERE tag='nimbus:role_admin'"), "超级管理员");
  // There is no en row for this tag, so the edited zh_CN row answers as the default, and its %s
  // takes the argument.
  EXPECT_EQ(L10N("en")("invalid_net", "n1"), "网络n1不存在!");
}

TEST_F(L10nTest, LookupPrefersTheLanguageRowThenADefaultRowThenTheTag) {
  Init({{"invalid_net", "网络'%s'不存在"}, {"role_must_be", "您必须是以下角色（之一）：%s"}});
  EXPECT_EQ(L10N("en")("nimbus:role_admin"), "管理员");
  EXPECT_EQ(L10N("zh-Hant")("nimbus:role_admin"), "管理员");

  // A row of the language with def 0 answers that language only, after a restart.
  db().Exec(
      "INSERT INTO lang (lng,tag,txt,def) VALUES ('en','nimbus:role_admin','Administrator',0)");
  EXPECT_EQ(L10N("en")("nimbus:role_admin"), "管理员");  // still cached
  // Passes no texts, as the call is only there to empty the cache; the rows already in the table
  // stay.
  Init();
  EXPECT_EQ(L10N("en")("nimbus:role_admin"), "Administrator");
  EXPECT_EQ(L10N("zh-Hans")("nimbus:role_admin"), "管理员");
  EXPECT_EQ(L10N("zh")("nimbus:role_admin"), "管理员");

  // The language's own row wins over default rows on either side of it.
  db().Exec(
      "INSERT INTO lang (lng,tag,txt,def) VALUES ('a','t1','first default',1),"
      " ('en','t1','mine',0), ('zz','t1','last default',1), ('zh','t2','',0), ('x','t3','',1)");

  // The rows just inserted need no new Init, because t1, t2 and t3 have not been looked up yet and
  // so are not cached. When the tag itself is the text it still serves as the format: "count_%d"
  // with 5 gives "count_5", while a tag without a placeholder gets the surplus argument appended.
  const struct {
    const char* lang;
    const char* tag;
    std::vector<platform::Arg> args;
    std::string want;
  } cases[] = {
      {"en", "t1", {}, "mine"},
      {"en", "invalid_net", {"n-7"}, "网络'n-7'不存在"},
      {"en", "role_must_be", {}, "您必须是以下角色（之一）：%s"},  // no arguments: unformatted
      {"en", "no_such_tag", {}, "no_such_tag"},
      {"en", "no_such_tag", {5}, "no_such_tag%!(EXTRA int=5)"},
      {"en", "count_%d", {5}, "count_5"},
      {"zh", "t2", {}, "t2"},  // an empty text reads as the tag
      {"en", "t3", {}, "t3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + ":" + c.tag);
    EXPECT_EQ(L10N(c.lang).Format(c.tag, c.args), c.want);
  }
  const std::string other = L10N("zh-Hant")("t1");  // no own row: a default row answers
  // Two default rows compete and no order between them is promised, so either text passes.
  EXPECT_TRUE(other == "first default" || other == "last default") << other;

  // Tags without a row are cached as the tag.
  db().Exec("INSERT INTO lang (lng,tag,txt) VALUES ('en','no_such_tag','found late')");
  // The miss was cached by the cases above, so the row added since stays unseen until the next
  // Init.
  EXPECT_EQ(L10N("en")("no_such_tag"), "no_such_tag");
}

// A failed query must be told apart from a missing row: the result is "l10n:" plus the bare tag,
// with the arguments dropped, and unlike a miss it is not kept.
TEST_F(L10nTest, DatabaseFailureGivesL10nTagAndIsNotCached) {
  Init();
  db().Exec("DROP TABLE lang");
  EXPECT_EQ(L10N("en")("nimbus:role_admin"), "l10n:nimbus:role_admin");
  EXPECT_EQ(L10N("en")("invalid_net", "n1"), "l10n:invalid_net");
  EXPECT_TRUE(log_->Contains("[tabula] ERR:"));

  // Nothing was cached: the next lookup reads the table again.
  db().Exec(
      "CREATE TABLE lang (lng varchar(8) NOT NULL, tag varchar(32) NOT NULL, txt varchar(1024)"
      " NOT NULL, def tinyint NOT NULL DEFAULT 0, PRIMARY KEY (tag,lng))");
  // The table is rebuilt by hand, because Init would empty the cache and so hide an entry wrongly
  // kept from the failed lookups.
  db().Exec("INSERT INTO lang (lng,tag,txt,def) VALUES ('zh-Hans','nimbus:role_admin','管理员',1)");
  EXPECT_EQ(L10N("en")("nimbus:role_admin"), "管理员");
}

TEST_F(L10nTest, InitFailuresAreReturnedAndLogged) {
  const gavel::Error bad = InitI18N(*handle_, "lang; DROP TABLE x", "zh_CN", {});
  EXPECT_EQ(bad.Text(), "InitI18N: invalid table name 'lang; DROP TABLE x'");

  platform::mysql::Options o = support::MysqlOptions(address());
  o.port = 1;  // nothing listens there
  tabula::DB unreachable(o);
  const gavel::Error err = InitI18N(unreachable, "lang", "zh_CN", {{"sn", "序列号"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(log_->Contains(err.Text()));
  // The lookup fails too, which shows that the unreachable handle was remembered although InitI18N
  // returned an error. That is why the Init below is needed before the local object goes away.
  EXPECT_EQ(L10N("en")("sn"), "l10n:sn");
  Init();  // the remembered handle must not outlive `unreachable`
}

// The sources are tried in order: query parameter, cookie, Accept-Language, then zh-Hans. An empty
// value passes on to the next source, but a language that is not supported settles the matter as
// zh: "fr, zh-Hant;q=0.9" gives zh, as fr has weight 1 and comes first. A malformed header counts
// as none.
TEST_F(L10nTest, RequestLanguageRules) {
  Init();
  const struct {
    const char* name;
    const char* target;
    std::vector<std::string> cookies;  // Cookie header lines
    const char* accept;
    std::string want;
  } cases[] = {
      {"nothing given", "/api/x", {}, nullptr, "zh-Hans"},
      {"query", "/api/x?lang=en-US", {"lang=zh-TW"}, "zh-Hant", "en"},
      {"cookie", "/api/x", {"a=1; lang=zh-TW"}, "en", "zh"},
      {"first value of the query", "/api/x?lang=zh-Hant&lang=en", {}, nullptr, "zh-Hant"},
      {"empty query falls to the cookie", "/api/x?lang=", {"lang=en"}, "zh-Hant", "en"},
      {"empty query and cookie fall to the header", "/api/x?lang=", {"lang="}, "en", "en"},
      {"only the first cookie counts", "/api/x", {"lang=", "lang=en"}, "zh-Hant", "zh-Hant"},
      {"header: French first falls to zh", "/api/x", {}, "fr, zh-Hant;q=0.9", "zh"},
      {"header: zh-Hant alone", "/api/x", {}, "zh-Hant", "zh-Hant"},
      {"header: weights order the list", "/api/x", {}, "en;q=0.5, zh-Hant;q=0.8", "zh-Hant"},
      {"header: weight 0 is dropped", "/api/x", {}, "zh-Hant;q=0, en-GB", "en"},
      {"header: malformed", "/api/x", {}, "en;q=high", "zh-Hans"},
      {"other parameter names do not count", "/api/x?lng=en&Lang=en", {}, nullptr, "zh-Hans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request r;
    ASSERT_TRUE(r.SetTarget(c.target));
    // Add keeps several Cookie lines side by side, which the case with two of them needs; Set
    // would leave one.
    for (const std::string& line : c.cookies) r.header.Add("Cookie", line);
    if (c.accept) r.header.Set("Accept-Language", c.accept);
    EXPECT_EQ(RequestLang(r), c.want);
    EXPECT_EQ(L10N(&r).Lang(), c.want);
  }

  // The parameter and the cookie are named like the table.
  Init({}, "texts");
  platform::http::Request r;
  // With the table named texts, lang is a parameter like any other, so zh-Hant is ignored and en
  // wins.
  ASSERT_TRUE(r.SetTarget("/api/x?lang=zh-Hant&texts=en"));
  EXPECT_EQ(RequestLang(r), "en");
  r.header.Set("Cookie", "lang=en");
  ASSERT_TRUE(r.SetTarget("/api/x"));
  EXPECT_EQ(RequestLang(r), "zh-Hans");

  // The typed pointer selects the overload for requests; a bare nullptr could also match one that
  // takes text.
  const platform::http::Request* none = nullptr;
  // The unary plus turns both lambdas into plain function pointers, since a braced list needs one
  // common type.
  for (const auto& call : {+[](const platform::http::Request* p) { RequestLang(p); },
                           +[](const platform::http::Request* p) { L10N(p); }}) {
    try {
      call(none);
      ADD_FAILURE() << "no failure raised";
    } catch (const gavel::Failure& f) {
      EXPECT_EQ(f.error().Text(), "L10N: invalid argument");
    }
  }
}

// Needs no database, as choosing a language reads no rows. Two fallbacks must be kept apart: a
// well-formed text whose first choice is not supported gives zh ("de, en"), while an empty or
// malformed text, or one with weight 0 alone, gives zh-Hans.
TEST(L10nLanguageTest, LanguageTextsAndTags) {
  const struct {
    const char* text;
    const char* want;
  } texts[] = {
      {"zh_CN", "zh"},  // zh-CN is not zh-Hans
      {"zh-Hans", "zh-Hans"},
      {"ZH-hant", "zh-Hant"},
      {"zh-Hans-CN", "zh"},
      {"en", "en"},
      {"en-GB", "en"},
      {"de, en", "zh"},
      {"english", "zh"},  // well-formed, so not malformed; not en either
      {"*", "zh"},
      {"", "zh-Hans"},
      {"  ", "zh-Hans"},
      {"no tag here", "zh-Hans"},
      {"en;q=0", "zh-Hans"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(RequestLang(t.text), t.want);
    EXPECT_EQ(L10N(t.text).Lang(), t.want);
  }

  const struct {
    const char* tag;
    std::pair<std::string, std::string> want;
  } tags[] = {
      {"zh-Hans", {"zh-Hans", "简体中文"}},
      {"zh-hant", {"zh-Hant", "繁体中文"}},
      {"en", {"en", "English"}},
      {"en-US", {"en", "English"}},
      {"zh-TW", {"zh", "中文"}},
      {"ja", {"zh", "中文"}},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(t.tag);
    EXPECT_EQ(parseLang(t.tag), t.want);
  }

  // There is no fixture here to redirect the log, so the test sets the writer and puts it back
  // itself.
  auto log = std::make_shared<CaptureLog>();
  gavel::SetLogWriter(log);
  // Unreadable input gives zh here, whereas RequestLang answers zh-Hans for it.
  EXPECT_EQ(parseLang("no tag!"), (std::pair<std::string, std::string>{"zh", "中文"}));
  gavel::SetLogWriter(gavel::Stderr());
  EXPECT_TRUE(log->Contains("parseLang: unrecognized language 'no tag!'"));
}

}  // namespace
}  // namespace nimbus
