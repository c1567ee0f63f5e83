/*
 * Checks how a request's language is chosen and how the framework's texts print in it. The
 * Accept-Language value is matched to one of two tags, "zh-Hans" or "en", and that tag then
 * selects a printer. English needs no table because the English text is itself the lookup key. The
 * tables are process-wide and are set up once before the first test of the suite.
 */
#include "tiller/internal/lang.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/http/request.h"

namespace tiller::internal {
namespace {

class LangTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitLanguages(); }
};

TEST_F(LangTest, MatchesAcceptLanguage) {
  // Weight does not decide between the two languages here: in "en-US,zh-CN;q=0.8" English has
  // weight 1, yet Chinese wins because its weight is above zero. English is the result when no
  // acceptable entry leads to Simplified Chinese.
  const struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"zh-CN,zh;q=0.9", "zh-Hans"},
      {"zh-Hans", "zh-Hans"},
      {"zh", "zh-Hans"},
      {"zh-SG", "zh-Hans"},
      {"zh_CN", "zh-Hans"},
      {"en;q=0.5, zh-CN;q=0.9", "zh-Hans"},
      {"en-US,zh-CN;q=0.8", "zh-Hans"},  // English has no table, Chinese is acceptable
      {"fr, *;q=0.1, zh-CN;q=0.2", "zh-Hans"},
      // Traditional Chinese is not close enough to Simplified for the matcher.
      {"zh-TW", "en"},
      {"zh-Hant", "en"},
      {"zh-HK", "en"},
      {"en-US", "en"},
      {"fr", "en"},
      {"*", "en"},
      {"", "en"},
      {"zh-CN;q=0", "en"},  // weight 0: not acceptable
      // Malformed values give no list at all, not the entries before the fault.
      {"??;;", "en"},
      {"zh-CN, ??", "en"},
      {"zh-CN;q=high", "en"},
      {"zh-CN;x=1", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchLanguage(c.header), c.want) << "Accept-Language: " << c.header;
  }
}

TEST_F(LangTest, MatchesRequestHeader) {
  platform::http::Request request;
  // A request without the header gets the same answer as an empty header value.
  EXPECT_EQ(MatchPreferredLanguage(request), "en");
  request.header.Set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(MatchPreferredLanguage(request), "zh-Hans");
}

TEST_F(LangTest, QueryItemWithTheEmptyNameOverridesHeader) {
  platform::http::Request request;
  request.header.Set("Accept-Language", "zh-CN");
  request.raw_query = "lang=en";  // not the language parameter: its name is empty
  EXPECT_EQ(MatchPreferredLanguage(request), "zh-Hans");

  platform::http::Request english;
  english.header.Set("Accept-Language", "zh-CN");
  english.raw_query = "=en";
  EXPECT_EQ(MatchPreferredLanguage(english), "en");

  platform::http::Request blank;
  blank.header.Set("Accept-Language", "zh-CN");
  blank.raw_query = "=";  // an empty value falls back to the header
  EXPECT_EQ(MatchPreferredLanguage(blank), "zh-Hans");
}

TEST_F(LangTest, BuiltInTextsAreTranslated) {
  const platform::Printer zh = PrinterFor("zh-Hans");
  const MessageTable& table = SimplifiedChineseTable();
  // Adding or removing a built-in text means changing this count too. The loop then looks up every
  // key through the printer, which shows that the whole table was installed.
  ASSERT_EQ(table.size(), 42u);
  for (const auto& [key, text] : table) EXPECT_EQ(zh.Translate(key), text) << key;

  EXPECT_EQ(zh.Sprintf("argument '%[1]s' is not valid (%[2]v)", "id", "strconv: bad"),
            "参数'id'的值非法（strconv: bad）");
  EXPECT_EQ(zh.Sprintf("missing required argument '%s'", "name"), "缺少必须参数'name'");
  // The numbered verbs let a translation reorder its arguments. The key takes value, minimum and
  // name as arguments 2, 3 and 1; the Chinese text puts the name "age" first, then 3 and 5, from
  // the same call.
  EXPECT_EQ(zh.Sprintf("value (%[2]v) less than min (%[3]v) (arg: %[1]s)", "age", 3, 5),
            "参数'age'的值（3）太小，至少应为5");
  EXPECT_EQ(zh.Translate("consists of hexadecimal digits 0-9 and A-F"),
            "仅包含16进制数字（0-9,A-F）");
  EXPECT_EQ(zh.Translate("Mock data. Backend not implemented"), "这是模拟数据，后端接口未实现");
  EXPECT_EQ(zh.Translate(
                "Request failed due to a technical issue. Please retry later or contact support."),
            "请求因技术问题失败。请稍后再试或联系支持。");

  // English prints the key; an unknown key prints unchanged in every language.
  const platform::Printer en = PrinterFor("en");
  EXPECT_EQ(en.Sprintf("missing required argument '%s'", "name"),
            "missing required argument 'name'");
  EXPECT_EQ(zh.Sprintf("节点%s的帮助", "x"), "节点x的帮助");
}

TEST_F(LangTest, InitialisationIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  // The suite setup has already initialised the languages, so these eight threads make repeated
  // calls at the same time, and each must still get a working match.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      InitLanguages();
      EXPECT_EQ(MatchLanguage("zh-CN"), "zh-Hans");
    });
  }
  for (auto& t : threads) t.join();
  // Translate only looks the text up, so the verb %[1]d stays in the result; Sprintf is what fills
  // it in.
  EXPECT_EQ(PrinterFor("zh-Hans").Translate("length at most %[1]d bytes"), "长度不能大于%[1]d字节");
}

}  // namespace
}  // namespace tiller::internal
