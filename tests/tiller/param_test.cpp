/*
 * Drives typed parameters end to end: New<T>(name) builds one, the With... calls configure it, and
 * Parse turns a map from names to request texts into a ParseResult. Conversion comes first, then
 * the checkers run on the converted value. A refused parse is expected to carry messages and no
 * values, and an absent optional parameter gives neither. Messages stay unprinted formats until
 * Print or Printed renders them in a language, so one result can be checked in English and in
 * Chinese. Ints unwraps integer results for comparison.
 */
#include "tiller/param/param.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tiller/framework_texts.h"
#include "tiller/param/convert.h"

namespace tiller::param {
namespace {

using tiller::testing::Chinese;
using tiller::testing::English;
using tiller::testing::Print;
using tiller::testing::Printed;

// Dereferences As<std::int64_t>() without testing it, so pass it results that hold int64 values,
// not ones a checker has replaced by another type.
std::vector<std::int64_t> Ints(const Values& values) {
  std::vector<std::int64_t> out;
  for (const Value& v : values) out.push_back(*v.As<std::int64_t>());
  return out;
}

// A row with want set expects success and leaves reason unread; a row without it expects reason at
// the end of the printed message.
struct IntCase {
  std::string text;
  std::optional<std::int64_t> want;  // none: a conversion failure
  std::string reason;                // of the failure
};

// A prefix picks the base, and a bare leading zero means octal: "010" is 1*8+0 = 8, "0x1F" is
// 16+15 = 31, "-0b11" is -3. An underscore may stand between digits or right after the prefix, so
// "0x_1F" passes while "_1", "1_" and "1__000" fail.
TEST(ParamConvert, IntegerGrammar) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further than the positive: 9223372036854775808 is refused, but
  // the same digits after a minus sign are kMin.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // "08" fails because the leading zero makes it octal and 8 is no octal digit.
  // "0x8000000000000000" is kMax + 1 and has to be refused, not wrapped round to kMin.
  const std::vector<IntCase> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"+5", 5, ""},
      {"-12", -12, ""},
      {"010", 8, ""},
      {"0_10", 8, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0x_1F", 31, ""},
      {"-0b11", -3, ""},
      {"0B101", 5, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"1_000", 1000, ""},
      {"-1_000_000", -1000000, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"08", std::nullopt, "invalid syntax"},
      {"0b2", std::nullopt, "invalid syntax"},
      {"0x", std::nullopt, "invalid syntax"},
      {"0xg", std::nullopt, "invalid syntax"},
      {"1__000", std::nullopt, "invalid syntax"},
      {"_1", std::nullopt, "invalid syntax"},
      {"1_", std::nullopt, "invalid syntax"},
      {" 1", std::nullopt, "invalid syntax"},
      {"1 ", std::nullopt, "invalid syntax"},
      {"+", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {"+-1", std::nullopt, "invalid syntax"},
      {"1.5", std::nullopt, "invalid syntax"},
      {"ten", std::nullopt, "invalid syntax"},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"0x8000000000000000", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
  };
  // One parameter serves all rows, so a parse that left something behind would disturb the rows
  // after it.
  const auto p = New<std::int64_t>("n");
  for (const IntCase& c : cases) {
    SCOPED_TRACE("text " + c.text);
    const ParseResult r = p->Parse({{"n", {c.text}}});
    if (c.want) {
      EXPECT_TRUE(r.messages.empty());
      EXPECT_EQ(Ints(r.values), std::vector<std::int64_t>{*c.want});
      continue;
    }
    // A text that fails to convert gives one message and no value, not even a zero.
    EXPECT_TRUE(r.values.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    // Text is the format before translation and argument filling; the numbered verbs tie each slot
    // to its argument wherever a sentence places it.
    EXPECT_EQ(r.messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");
    const std::string printed = Print(English(), r.messages[0]);
    // The offending text is quoted back untouched, so the blank in " 1" stays visible.
    EXPECT_EQ(printed,
              "argument 'n' is not valid (parseInt: parsing \"" + c.text + "\": " + c.reason + ")");
  }
}

// The result of ParseDecimal tests true on failure, hence EXPECT_FALSE for the accepted texts.
TEST(ParamConvert, DecimalHasNoPrefixes) {
  std::int64_t n = 0;
  EXPECT_FALSE(ParseDecimal("-42", n));
  EXPECT_EQ(n, -42);
  // The leading zero has no meaning here: "010" is 10, where the parameter grammar reads 8.
  EXPECT_FALSE(ParseDecimal("010", n));
  EXPECT_EQ(n, 10);
  EXPECT_TRUE(ParseDecimal("0x10", n));
  EXPECT_TRUE(ParseDecimal("1_000", n));
}

TEST(ParamConvert, Booleans) {
  const auto p = New<bool>("on");
  // An empty text counts as true, so a flag sent by name without a value is switched on.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", ""}) {
    const ParseResult r = p->Parse({{"on", {t}}});
    ASSERT_EQ(r.values.size(), 1u) << t;
    EXPECT_EQ(*r.values[0].As<bool>(), true) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    const ParseResult r = p->Parse({{"on", {t}}});
    ASSERT_EQ(r.values.size(), 1u) << t;
    EXPECT_EQ(*r.values[0].As<bool>(), false) << t;
  }
  // The match is by exact spelling, not by ignoring case: "TRUE" and "True" pass, "TRue" does not,
  // and blanks are not trimmed.
  for (const char* t : {"yes", "TRue", " true", "2"}) {
    const ParseResult r = p->Parse({{"on", {t}}});
    EXPECT_TRUE(r.values.empty()) << t;
    ASSERT_EQ(r.messages.size(), 1u) << t;
    EXPECT_EQ(Print(English(), r.messages[0]),
              std::string("argument 'on' is not valid (parseBool: parsing \"") + t +
                  "\": invalid syntax)");
  }
}

TEST(ParamParse, TextsAreVerbatimAndEmptyTextsDropped) {
  const auto p = New<std::string>("name");
  // Three texts give two values: the empty one is dropped, while the blanks around "a" are part of
  // the value.
  const ParseResult r = p->Parse({{"name", {" a ", "", "B"}}});
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(*r.values[0].As<std::string>(), " a ");
  EXPECT_EQ(*r.values[1].As<std::string>(), "B");

  // With no default and no requirement, dropping all the texts leaves an empty result that is not
  // an error.
  EXPECT_TRUE(p->Parse({{"name", {"", ""}}}).values.empty());
  EXPECT_TRUE(p->Parse({{"name", {"", ""}}}).messages.empty());
  // Once the empty text is dropped nothing is left, so the default steps in.
  const ParseResult def = New<std::string>("unit")->WithDefault("M")->Parse({{"unit", {""}}});
  ASSERT_EQ(def.values.size(), 1u);
  EXPECT_EQ(*def.values[0].As<std::string>(), "M");
  // An empty string text does not satisfy a requirement either; it is reported as if the name had
  // not been sent.
  const ParseResult req = New<std::string>("t")->IsRequired()->Parse({{"t", {""}}});
  EXPECT_TRUE(req.values.empty());
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(Print(English(), req.messages[0]), "missing required argument 't'");
}

// Unlike strings, an empty integer text is not dropped: it turns into the default in its own
// position and then passes through the checkers.
TEST(ParamParse, EmptyIntegerTakesTheDefaultAndIsChecked) {
  // The checker keeps a reference to this vector, so it has to outlive the parses below.
  std::vector<std::int64_t> seen;
  const auto p = New<std::int64_t>("page")->WithDefault(1)->WithCheckers(
      NewChecker<std::int64_t>([&seen](const std::int64_t& v) {
        seen.push_back(v);
        return CheckResult::Accept();
      }));
  // "" becomes 1 and "7" becomes 7, in the order sent; seen then shows that the checker received
  // the substituted 1 as well.
  EXPECT_EQ(Ints(p->Parse({{"page", {"", "7"}}}).values), (std::vector<std::int64_t>{1, 7}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 7}));

  // Without a default the empty text becomes zero, so the result holds one value and is not empty.
  EXPECT_EQ(Ints(New<std::int64_t>("n")->Parse({{"n", {""}}}).values),
            std::vector<std::int64_t>{0});
}

// The default -1 lies outside 0 to 65535 on purpose, which makes it visible whether the checker
// ran.
TEST(ParamParse, DefaultAppliedForAnAbsentParameterIsNotChecked) {
  const auto parent = New<std::int64_t>("parent")->WithDefault(-1)->WithCheckers(
      ValueBetween(0, 65535)->WithHelp("0~65535之间的整数"));

  const ParseResult empty = parent->Parse({{"parent", {""}}});
  EXPECT_TRUE(empty.values.empty());
  // The first message is the rule's help text and the second the concrete failure; Printed puts
  // them in mesg and data.
  ASSERT_EQ(empty.messages.size(), 2u);
  EXPECT_EQ(Printed(English(), empty.messages).mesg, "0~65535之间的整数");
  EXPECT_EQ(Printed(English(), empty.messages).data, "value (-1) less than min (0) (arg: parent)");

  // The name is missing altogether, so -1 comes back unchecked. A default may therefore lie
  // outside the range that clients are held to.
  const ParseResult absent = parent->Parse({{"other", {"5"}}});
  EXPECT_TRUE(absent.messages.empty());
  EXPECT_EQ(Ints(absent.values), std::vector<std::int64_t>{-1});
}

TEST(ParamParse, RequiredParameters) {
  // A default does not satisfy "required".
  const ParseResult r = New<std::int64_t>("net")->WithDefault(3)->IsRequired()->Parse({});
  EXPECT_TRUE(r.values.empty());
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].Text, "missing required argument '%s'");
  EXPECT_EQ(Printed(English(), r.messages).mesg, "missing required argument 'net'");
  // A missing parameter gives a single message, so nothing is left to fill data.
  EXPECT_EQ(Printed(English(), r.messages).data, "");
  EXPECT_EQ(Printed(Chinese(), r.messages).mesg, "缺少必须参数'net'");

  // A custom message of blanks alone falls back to the built-in one.
  const auto blank = New<std::string>("t")->IsRequired("  ")->Parse({});
  EXPECT_EQ(blank.messages.at(0).Text, "missing required argument '%s'");
  // The custom message is trimmed at both ends, and its %s receives the parameter's name.
  const auto custom = New<std::string>("t")->IsRequired("  need a token: %s \n")->Parse({});
  EXPECT_EQ(Print(English(), custom.messages.at(0)), "need a token: t");

  EXPECT_THROW(
      {
        try {
          // The signature accepts extra texts, so the limit of one is enforced at run time.
          New<std::string>("t")->IsRequired("a", "b");
        } catch (const gavel::Failure& f) {
          // EXPECT_THROW checks the type alone; the text is compared here and the failure rethrown
          // for the outer check.
          EXPECT_STREQ(f.what(), "IsRequired(): too many arguments");
          throw;
        }
      },
      gavel::Failure);
}

TEST(ParamParse, OptionalWithoutValueOrDefaultGivesNothing) {
  const ParseResult r = New<std::int64_t>("n")->Parse({});
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(r.messages.empty());
}

TEST(ParamParse, RepeatedValuesAreConvertedAndCheckedOneByOne) {
  const auto a = New<std::int64_t>("a")->WithCheckers(ValueBetween(1, 100));
  EXPECT_EQ(Ints(a->Parse({{"a", {"3", "4"}}}).values), (std::vector<std::int64_t>{3, 4}));

  // One bad text voids the whole parameter: the 3 that converted is not returned.
  const ParseResult bad_text = a->Parse({{"a", {"3", "x"}}});
  EXPECT_TRUE(bad_text.values.empty());
  EXPECT_EQ(Printed(English(), bad_text.messages).mesg,
            "argument 'a' is not valid (parseInt: parsing \"x\": invalid syntax)");

  // The first rejected value is reported, later ones are not examined.
  for (const auto& texts : {std::vector<std::string>{"5", "500"}, {"500", "0"}}) {
    const ParseResult r = a->Parse({{"a", texts}});
    EXPECT_TRUE(r.values.empty());
    // Both rows give the same text: 5 passes before 500 fails, and the 0 after 500, itself below
    // the minimum, adds nothing.
    EXPECT_EQ(Printed(English(), r.messages).data, "value (500) greater than max (100) (arg: a)");
  }
}

TEST(ParamParse, RejectionMessagesInBothLanguages) {
  struct Case {
    param<std::int64_t>::Ptr p;
    std::string text;
    std::string en_mesg, en_data, zh_mesg, zh_data;
  };
  // The rows differ in where mesg comes from: a given help text, the checker's own translated
  // rule, or, with the help emptied, the failure itself, which then leaves data empty.
  const std::vector<Case> cases = {
      {New<std::int64_t>("limit")->WithDefault(10)->WithCheckers(
           ValueBetween(1, 100)->WithHelp("1~100之间的整数")),
       "0", "1~100之间的整数", "value (0) less than min (1) (arg: limit)", "1~100之间的整数",
       "参数'limit'的值（0）太小，至少应为1"},
      // The ready-made rule is itself translated.
      {New<std::int64_t>("limit")->WithCheckers(ValueBetween(1, 100)), "101", "value between 1~100",
       "value (101) greater than max (100) (arg: limit)", "值必须在1~100之间",
       "参数'limit'的值（101）太大，不能超过100"},
      // Without a rule the failure itself is the message.
      {New<std::int64_t>("page")->WithCheckers(ValueGreaterThan(0)->WithHelp("")), "0",
       "value (0) not greater than min (0) (arg: page)", "", "参数'page'的值（0）应该大于0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p->Name() + "=" + c.text);
    const ParseResult r = c.p->Parse({{c.p->Name(), {c.text}}});
    EXPECT_TRUE(r.values.empty());
    // Parsing is done once and printing four times, so the messages must keep their arguments and
    // not a finished sentence.
    EXPECT_EQ(Printed(English(), r.messages).mesg, c.en_mesg);
    EXPECT_EQ(Printed(English(), r.messages).data, c.en_data);
    EXPECT_EQ(Printed(Chinese(), r.messages).mesg, c.zh_mesg);
    EXPECT_EQ(Printed(Chinese(), r.messages).data, c.zh_data);
  }
}

TEST(ParamParse, FailuresInsideCheckersBecomeMessages) {
  // Parse has to catch what a checker raises and turn it into an ordinary refusal that names the
  // parameter.
  const auto throwing = New<std::string>("s")->WithCheckers(
      NewChecker<std::string>([](const std::string&) -> CheckResult { gavel::Raise("boom"); }));
  const ParseResult r1 = throwing->Parse({{"s", {"x"}}});
  EXPECT_TRUE(r1.values.empty());
  EXPECT_EQ(Printed(English(), r1.messages).mesg, "argument 's' is not valid (boom)");
  EXPECT_EQ(Printed(Chinese(), r1.messages).mesg, "参数's'的值非法（boom）");

  // A checker that replaces the text by a structure, followed by a text checker.
  const auto replaced =
      New<std::string>("props")->WithCheckers(NewChecker<std::string>([](const std::string& v) {
                                                return CheckResult::Replace(Json{{"k", v}});
                                              }),
                                              ValueIsOneOf("x"));
  // ValueIsOneOf("x") would accept the original "x", but it is handed the Json left by the first
  // checker. The mismatch is reported as an invalid argument, not as a value outside the list.
  const ParseResult r2 = replaced->Parse({{"props", {"x"}}});
  EXPECT_TRUE(r2.values.empty());
  ASSERT_EQ(r2.messages.size(), 1u);
  EXPECT_EQ(r2.messages[0].Text, "argument '%[1]s' is not valid (%[2]v)");

  // Alone, the replacement reaches the result.
  const auto parsed =
      New<std::string>("props")->WithCheckers(NewChecker<std::string>([](const std::string& v) {
        return CheckResult::Replace(Json{{"k", v}});
      }));
  // Replacement works value by value, so two texts give two objects.
  const ParseResult r3 = parsed->Parse({{"props", {"x", "y"}}});
  ASSERT_EQ(r3.values.size(), 2u);
  EXPECT_EQ(*r3.values[1].As<Json>(), (Json{{"k", "y"}}));
}

TEST(ParamDescribe, NameTypeDefaultRulesHelp) {
  // The name is trimmed and lower-cased on construction, so "  Unit " is looked up as "unit".
  const auto text = New<std::string>("  Unit ")->WithDefault("M");
  EXPECT_EQ(text->Name(), "unit");
  EXPECT_EQ(text->Type(), "string");
  EXPECT_EQ(text->Default(), "M");
  EXPECT_FALSE(text->Required());
  EXPECT_TRUE(text->Rules(nullptr).empty());

  // Default() gives the value as text whatever the parameter's type, and nullopt when none was
  // set, which keeps "no default" apart from an empty one.
  EXPECT_EQ(New<std::int64_t>("n")->WithDefault(10)->Default(), "10");
  EXPECT_EQ(New<std::int64_t>("n")->WithDefault(-1)->Default(), "-1");
  EXPECT_EQ(New<std::int64_t>("n")->Type(), "int64");
  EXPECT_EQ(New<std::int64_t>("n")->Default(), std::nullopt);
  EXPECT_EQ(New<bool>("b")->WithDefault(true)->Default(), "true");
  EXPECT_EQ(New<bool>("b")->Type(), "bool");
  EXPECT_TRUE(New<bool>("b")->IsRequired()->Required());

  const auto rules = New<std::int64_t>("limit")
                         ->WithCheckers(NewChecker<std::int64_t>(nullptr), ValueBetween(1, 100))
                         ->Rules(&Chinese());
  // A checker without a function still takes a slot, here an empty one, so the rules line up with
  // the checkers by position.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules[0].empty());
  EXPECT_EQ(rules[1], std::vector<std::string>{"值必须在1~100之间"});

  // The help is formatted first, then split at the blank line; the tabs that indent the second
  // paragraph are stripped.
  const auto help = New<std::string>("x")->WithHelp("title %d\n\n\t\tline one\n\t\tline two", 7);
  EXPECT_EQ(help->Help(nullptr), (std::vector<std::string>{"title 7", "line one\nline two"}));
  EXPECT_EQ(help->Help(&English()), help->Help(nullptr));
}

TEST(ParamDescribe, WithCheckersReplacesTheList) {
  const auto p =
      New<std::int64_t>("n")->WithCheckers(ValueBetween(1, 2))->WithCheckers(ValueGreaterThan(0));
  // The second call discards ValueBetween(1, 2), which would have refused 50; one rule is left,
  // and 50 > 0 passes.
  EXPECT_EQ(p->Rules(nullptr).size(), 1u);
  EXPECT_EQ(Ints(p->Parse({{"n", {"50"}}}).values), std::vector<std::int64_t>{50});
}

}  // namespace
}  // namespace tiller::param
