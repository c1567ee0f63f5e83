/*
 * Checks the value checkers that parameters carry: the rule each one states, the values it
 * refuses, and the failure text in English and Chinese. Most tests send texts through Parse, which
 * converts them to the parameter's type, runs the checker and gives back either values or
 * messages. The others call Validate directly on a vector of Value, which a checker may change in
 * place. There an empty Text means acceptance, and a refusal is a template still to be filled in
 * by a printer.
 */
#include "tiller/param/checker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tiller/framework_texts.h"
#include "tiller/param/param.h"

namespace tiller::param {
namespace {

using tiller::testing::Chinese;
using tiller::testing::English;
using tiller::testing::Printed;

// The bar makes a rule of several paragraphs differ from a single one: {"a", "b"} gives "a|b". An
// empty paragraph at the start leaves no trace, because out is still empty when the next one is
// added.
std::string Joined(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const auto& p : paragraphs) out += (out.empty() ? "" : "|") + p;
  return out;
}

// Every ready-made kind with its default rule: the rule and the failure for the parameter x,
// in English and in Chinese.
TEST(Checker, ReadyMadeRulesAndFailuresInBothLanguages) {
  // The text of each case must be one that the checker refuses, since the loop expects no values
  // and a failure for all of them.
  struct Case {
    std::string what;
    std::shared_ptr<const Param> p;
    std::string text;
    std::string en_rule, en_failure, zh_rule, zh_failure;
  };
  // The numbers 0 and 101 lie just outside 1~100 and show that each side has a failure text of its
  // own. "Node" against 'node' shows that ValueIsOneOf compares exactly, while TextIsOneOf says in
  // both its rule and its failure that case is ignored. "/ap" is shorter than the prefix it is
  // compared with.
  const std::vector<Case> cases = {
      {"between, below", New<std::int64_t>("x")->WithCheckers(ValueBetween(1, 100)), "0",
       "value between 1~100", "value (0) less than min (1) (arg: x)", "值必须在1~100之间",
       "参数'x'的值（0）太小，至少应为1"},
      {"between, above", New<std::int64_t>("x")->WithCheckers(ValueBetween(1, 100)), "101",
       "value between 1~100", "value (101) greater than max (100) (arg: x)", "值必须在1~100之间",
       "参数'x'的值（101）太大，不能超过100"},
      {"greater than", New<std::int64_t>("x")->WithCheckers(ValueGreaterThan(0)), "-5",
       "value greater than 0", "value (-5) not greater than min (0) (arg: x)", "值必须大于0",
       "参数'x'的值（-5）应该大于0"},
      {"one of, ints", New<std::int64_t>("x")->WithCheckers(ValueIsOneOf(0, 2, 7, 30)), "3",
       "one of: '0', '2', '7', '30'", "value (3) is not allowed (arg: x)",
       "下列值之一：'0', '2', '7', '30'", "参数'x'的值（3）不在允许列表中"},
      {"one of, texts", New<std::string>("x")->WithCheckers(ValueIsOneOf("node", "usb", "net")),
       "Node", "one of: 'node', 'usb', 'net'", "value (Node) is not allowed (arg: x)",
       "下列值之一：'node', 'usb', 'net'", "参数'x'的值（Node）不在允许列表中"},
      {"text one of", New<std::string>("x")->WithCheckers(TextIsOneOf("GET", "POST", "DELETE")),
       "PUT", "one of: 'GET', 'POST', 'DELETE' (case-insensitive)",
       "case-insensitive text 'PUT' is not allowed (arg: x)",
       "下列值之一：'GET', 'POST', 'DELETE'（不区分大小写）",
       "参数'x'的值（PUT）不在允许列表中（不区分大小写）"},
      {"prefix", New<std::string>("x")->WithCheckers(TextHasPrefix("/", false)), "api/x",
       "has prefix: /", "'api/x' does not start with '/' (arg: x)", "以'/'开头",
       "参数'x'的值（api/x）应该以'/'打头"},
      {"prefix, case-insensitive", New<std::string>("x")->WithCheckers(TextHasPrefix("/Api", true)),
       "/ap", "has prefix: /Api (case insensitive)", "'/ap' does not start with '/Api' (arg: x)",
       "以'/Api'开头（不区分大小写）", "参数'x'的值（/ap）应该以'/Api'打头"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Joined(c.p->Rules(&English()).at(0)), c.en_rule);
    EXPECT_EQ(Joined(c.p->Rules(&Chinese()).at(0)), c.zh_rule);
    // Without a printer the rule reads as in English.
    EXPECT_EQ(Joined(c.p->Rules(nullptr).at(0)), c.en_rule);
    const ParseResult r = c.p->Parse({{"x", {c.text}}});
    EXPECT_TRUE(r.values.empty());
    // One refused value leaves two messages, the rule and the failure, which Printed gives back as
    // mesg and data.
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(Printed(English(), r.messages).mesg, c.en_rule);
    EXPECT_EQ(Printed(English(), r.messages).data, c.en_failure);
    EXPECT_EQ(Printed(Chinese(), r.messages).mesg, c.zh_rule);
    EXPECT_EQ(Printed(Chinese(), r.messages).data, c.zh_failure);
  }
}

// Accepting a value must not rewrite it: "delete" matches "DELETE" and still comes out as
// "delete".
TEST(Checker, AcceptedValuesPassUnchanged) {
  struct Case {
    std::string what;
    std::shared_ptr<const Param> p;
    std::vector<std::string> texts;
  };
  // Both ends of ValueBetween are allowed, hence 1 and 100. With texts the bounds follow string
  // order, so "cz" lies between "b" and "d" although it is longer than either.
  const std::vector<Case> cases = {
      {"between bounds", New<std::int64_t>("x")->WithCheckers(ValueBetween(1, 100)), {"1", "100"}},
      {"greater", New<std::int64_t>("x")->WithCheckers(ValueGreaterThan(0)), {"1"}},
      {"one of", New<std::string>("x")->WithCheckers(ValueIsOneOf("K", "M")), {"K", "M"}},
      {"text one of",
       New<std::string>("x")->WithCheckers(TextIsOneOf("GET", "POST", "DELETE")),
       {"delete", "Post"}},
      {"prefix", New<std::string>("x")->WithCheckers(TextHasPrefix("/", false)), {"/api/x"}},
      {"prefix ci", New<std::string>("x")->WithCheckers(TextHasPrefix("/API", true)), {"/api/x"}},
      {"text between", New<std::string>("x")->WithCheckers(ValueBetween("b", "d")), {"b", "cz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParseResult r = c.p->Parse({{"x", c.texts}});
    EXPECT_TRUE(r.messages.empty());
    ASSERT_EQ(r.values.size(), c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      // As gives null for another type, so for the integer cases only the number of values is
      // compared.
      if (const auto* s = r.values[i].As<std::string>()) {
        EXPECT_EQ(*s, c.texts[i]);
      }
    }
  }
}

TEST(Checker, ExactComparisonIsCaseSensitive) {
  std::vector<Value> k{Value(std::string("k"))};
  const ParametricMessage m = ValueIsOneOf("K", "M")->Validate(k);
  // Validate returns the template unfilled; %[2]v is where the refused value goes when the message
  // is printed.
  EXPECT_EQ(m.Text, "value (%[2]v) is not allowed");
}

// Simple folding maps one character to one character, so texts with different numbers of
// characters never match. Their byte lengths may still differ: KELVIN SIGN takes three bytes in
// UTF-8 and k takes one, so comparing sizes first would refuse equal texts.
TEST(Checker, TextIsOneOfUsesSimpleCaseFolding) {
  struct Case {
    std::string allowed, given;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"k", "\u212A", true},         // KELVIN SIGN folds to k
      {"σ", "ς", true},              // final sigma folds to sigma
      {"σ", "Σ", true},              //
      {"straße", "STRAẞE", true},    // capital sharp s folds to ß
      {"straße", "STRASSE", false},  // only full folding would give "ss"
      {"Ǆ", "ǆ", true},              // title-case digraphs
      {"abc", "abd", false},
      {"a\xff", "A\xef\xbf\xbd", true},  // an invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    std::vector<Value> v{Value(c.given)};
    const ParametricMessage m = TextIsOneOf(c.allowed)->Validate(v);
    EXPECT_EQ(m.Text.empty(), c.ok) << c.allowed << " vs " << c.given;
    // The caller's spelling stays, even where it matched only through folding.
    EXPECT_EQ(*v[0].As<std::string>(), c.given);
  }
}

// The value 5 passes and 500 is refused, so the function runs twice and never sees the 0 after it.
TEST(Checker, ValidateStopsAtTheFirstRejectedValue) {
  int calls = 0;
  const auto c = NewChecker<std::int64_t>([&calls](const std::int64_t& v) {
    ++calls;
    return v > 10 ? CheckResult::Reject("too big %[2]v", {v}) : CheckResult::Accept();
  });
  std::vector<Value> values{Value(std::int64_t{5}), Value(std::int64_t{500}),
                            Value(std::int64_t{0})};
  const ParametricMessage m = c->Validate(values);
  EXPECT_EQ(m.Text, "too big %[2]v");
  EXPECT_EQ(calls, 2);

  std::vector<Value> none;
  EXPECT_TRUE(c->Validate(none).Text.empty());
  // A checker without a function accepts everything and does not even look at the type: this text
  // passes a checker of integers.
  std::vector<Value> any{Value(std::string("not checked"))};
  EXPECT_TRUE(NewChecker<std::int64_t>(nullptr)->Validate(any).Text.empty());
}

// Validate writes the replacement into the vector it was given, and the new value may be of a
// different type. Whatever reads the values afterwards, a further checker included, has to expect
// the type that was left there.
TEST(Checker, ReplacementsOfAnyTypeTakeTheValuesPlace) {
  struct Record {
    std::string serial;
    Json ToJson() const { return Json{{"serial", serial}}; }
  };
  const auto c = NewChecker<std::string>([](const std::string& v) {
    return CheckResult::Replace(std::vector<Record>{{v + "-canon"}});
  });
  std::vector<Value> values{Value("a"), Value("b")};
  EXPECT_TRUE(c->Validate(values).Text.empty());
  // The second value is inspected to show that replacement goes on past the first. The null check
  // comes before the pointer is used.
  ASSERT_NE(values[1].As<std::vector<Record>>(), nullptr);
  EXPECT_EQ(values[1].As<std::vector<Record>>()->at(0).serial, "b-canon");

  // A checker of texts given the replaced value raises.
  EXPECT_THROW(ValueIsOneOf("a")->Validate(values), gavel::Failure);
}

// The help text is returned as it stands in either language, and RuleArgs is empty because 1 and
// 100 no longer have a place in it. Only the description changes; the bounds still apply.
TEST(Checker, WithHelpOverridesTheRuleVerbatim) {
  const auto c = ValueBetween(1, 100)->WithHelp("1~100之间的整数");
  EXPECT_EQ(c->Help(&Chinese()), std::vector<std::string>{"1~100之间的整数"});
  EXPECT_EQ(c->Help(&English()), std::vector<std::string>{"1~100之间的整数"});
  EXPECT_TRUE(c->RuleArgs().empty());
  EXPECT_TRUE(NewChecker<bool>(nullptr)->Help(nullptr).empty());
}

// The rule texts the system's declarations set, with one rejected value each, as a Chinese
// request sees them.
TEST(Checker, DeclaredInstances) {
  struct Case {
    std::shared_ptr<const Param> p;
    std::string text;
    std::string zh_failure;
  };
  const auto I = [](const char* name) { return New<std::int64_t>(name); };
  const auto S = [](const char* name) { return New<std::string>(name); };
  // WithHelp replaces the rule but not the failure, so the failure still follows the language and
  // the kind of check: endpoint keeps its English rule beside a Chinese failure. Most numbers sit
  // right at a limit, such as 65536 for a maximum of 65535 or 59 for a minimum of 60. The empty
  // text for parent makes its default of -1 stand in, and that default is checked like any other
  // value and fails against 0~65535.
  const std::vector<Case> cases = {
      {S("endpoint")->WithCheckers(TextHasPrefix("/", false)->WithHelp("Must start with `/`")),
       "api", "参数'endpoint'的值（api）应该以'/'打头"},
      {S("method")->WithCheckers(
           TextIsOneOf("GET", "POST", "DELETE")->WithHelp("GET/POST/DELETE (case-insensitive)")),
       "put", "参数'method'的值（put）不在允许列表中（不区分大小写）"},
      {I("nodeid")->IsRequired()->WithCheckers(
           ValueBetween(1, 65535)->WithHelp("必须是1~65535之间的整数")),
       "0", "参数'nodeid'的值（0）太小，至少应为1"},
      {I("nodeid")->WithCheckers(ValueBetween(1, 65535)->WithHelp("1~65535之间的整数")), "65536",
       "参数'nodeid'的值（65536）太大，不能超过65535"},
      {I("parent")->WithDefault(-1)->WithCheckers(
           ValueBetween(0, 65535)->WithHelp("0~65535之间的整数")),
       "", "参数'parent'的值（-1）太小，至少应为0"},
      {S("type")->WithCheckers(ValueIsOneOf("node", "usb", "net")->WithHelp("node、usb或net")),
       "wifi", "参数'type'的值（wifi）不在允许列表中"},
      {I("net")->IsRequired()->WithCheckers(ValueGreaterThan(0)->WithHelp("正整数")), "0",
       "参数'net'的值（0）应该大于0"},
      {I("ttl")->WithDefault(604800)->WithCheckers(
           ValueBetween(60, 2592000)->WithHelp("必须在60（1分钟）~2592000（30天）之间")),
       "59", "参数'ttl'的值（59）太小，至少应为60"},
      {I("page")->WithDefault(1)->WithCheckers(ValueGreaterThan(0)->WithHelp("最小为1的整数")), "0",
       "参数'page'的值（0）应该大于0"},
      {I("limit")->WithDefault(10)->WithCheckers(ValueBetween(1, 100)->WithHelp("1~100之间的整数")),
       "0", "参数'limit'的值（0）太小，至少应为1"},
      {I("status")->WithCheckers(ValueIsOneOf(-1, 0, 1)->WithHelp("-1=未组网；0=离线；1=在线")),
       "2", "参数'status'的值（2）不在允许列表中"},
      {I("root")->WithCheckers(ValueBetween(0, 65535)->WithHelp("取值范围0~65535")), "-1",
       "参数'root'的值（-1）太小，至少应为0"},
      {I("page")->WithDefault(1)->WithCheckers(ValueGreaterThan(0)->WithHelp("正整数")), "-3",
       "参数'page'的值（-3）应该大于0"},
      {I("perpage")->WithDefault(100)->WithCheckers(ValueBetween(1, 100)->WithHelp("1~100")), "101",
       "参数'perpage'的值（101）太大，不能超过100"},
      {I("limit")->WithDefault(30)->WithCheckers(ValueBetween(1, 100)->WithHelp("1~100之间的整数")),
       "200", "参数'limit'的值（200）太大，不能超过100"},
      {I("limit")->WithDefault(100)->WithCheckers(ValueBetween(10, 1000)->WithHelp("10~1000")), "9",
       "参数'limit'的值（9）太小，至少应为10"},
      {S("event")->WithCheckers(ValueIsOneOf("config", "shift")->WithHelp("config或shift")),
       "Config", "参数'event'的值（Config）不在允许列表中"},
      {S("args")->WithCheckers(ValueIsOneOf("header", "filter", "network", "node")
                                   ->WithHelp("header,filter,network或node")),
       "body", "参数'args'的值（body）不在允许列表中"},
      {S("src")->WithCheckers(ValueIsOneOf("ap", "mcu", "")->WithHelp("ap或mcu")), "usb",
       "参数'src'的值（usb）不在允许列表中"},
      {I("alive")->WithCheckers(ValueIsOneOf(0, 2, 7, 30)->WithHelp("只能是0、2、7或30")), "3",
       "参数'alive'的值（3）不在允许列表中"},
      {S("unit")->WithDefault("M")->WithCheckers(
           ValueIsOneOf("K", "M")->WithHelp("K=Kbps, M=Mbps")),
       "k", "参数'unit'的值（k）不在允许列表中"},
      {I("period")->WithDefault(30)->WithCheckers(ValueIsOneOf(1, 7, 30)->WithHelp("1、7或30")),
       "2", "参数'period'的值（2）不在允许列表中"},
      {S("args")->WithCheckers(
           ValueIsOneOf("header", "filter", "network")->WithHelp("header,filter或network")),
       "node", "参数'args'的值（node）不在允许列表中"},
  };
  for (const Case& c : cases) {
    // Several cases share a parameter name, so the trace adds the text to tell them apart.
    SCOPED_TRACE(c.p->Name() + "=" + c.text);
    const std::vector<std::string> rule = c.p->Rules(&Chinese()).at(0);
    // The expectations below compare with rule[0] only, so the rule must be exactly one paragraph.
    ASSERT_EQ(rule.size(), 1u);
    // A rule set with WithHelp is not translated, so English must show the same text as Chinese.
    EXPECT_EQ(c.p->Rules(&English()).at(0), rule);
    // The text is sent under the parameter's own name, which the failure then quotes.
    const ParseResult r = c.p->Parse({{c.p->Name(), {c.text}}});
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(Printed(Chinese(), r.messages).mesg, rule[0]);
    EXPECT_EQ(Printed(English(), r.messages).mesg, rule[0]);
    EXPECT_EQ(Printed(Chinese(), r.messages).data, c.zh_failure);
  }
}

TEST(Checker, AllowedEmptyTextIsNeverSeen) {
  // Empty texts are dropped before the checkers run, so "" in the list changes nothing.
  const auto src = New<std::string>("src")->WithCheckers(ValueIsOneOf("ap", "mcu", ""));
  const ParseResult r = src->Parse({{"src", {""}}});
  // Neither a value nor a message is left, because src has no default to take the place of the
  // dropped text, unlike parent in the table above.
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(r.messages.empty());
}

}  // namespace
}  // namespace tiller::param
