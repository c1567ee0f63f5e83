#include "nimbus/prop.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "gavel/gavel.h"

namespace nimbus {
namespace {

constexpr std::string_view kKeyError = "key format error";
const std::string kFullComma = "\xEF\xBC\x8C";  // U+FF0C
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(PropTest, ValueNormalisation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"x, y  ,z", "x" + kFullComma + " y " + kFullComma + "z"},
      {"  a \t\r\n b  ", "a b"},
      {"", ""},
      {" \t ", ""},
      // Every member of the White_Space set collapses; U+200B (zero width space) and U+180E
      // are not in it.
      {"a\x0B\x0C\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80z",
       "a z"},
      {"a\xE2\x80\x8B"
       "b\xE1\xA0\x8E"
       "c",
       "a\xE2\x80\x8B"
       "b\xE1\xA0\x8E"
       "c"},
      // One U+FFFD per invalid byte: a stray continuation byte, a truncated 3-byte sequence
      // (two bytes), an overlong slash, a surrogate.
      {"a\x80z", "a" + kFFFD + "z"},
      {"a\xE4\xB8z", "a" + kFFFD + kFFFD + "z"},
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"中 文", "中 文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(procValue(c.in), c.out);
  }
}

TEST(PropTest, KeyRule) {
  struct Case {
    std::string key;
    bool ok;
    std::string normal;
  };
  const Case cases[] = {
      {" name ", true, "name"},
      {"\xE3\x80\x80Name_9\t", true, "Name_9"},
      {std::string(32, 'k'), true, std::string(32, 'k')},
      {std::string(33, 'k'), false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"中文", false, ""},
      {"a-b", false, ""},
      {"a b", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string key = c.key;
    std::string value = " v,1 ";
    EXPECT_EQ(normalize(key, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(key, c.normal);
      EXPECT_EQ(value, "v" + kFullComma + "1");
    } else {
      EXPECT_EQ(key, c.key);
      EXPECT_EQ(value, " v,1 ");
    }
  }
}

TEST(PropTest, MarshalWritesNonEmptyEntriesInByteOrder) {
  Prop absent;
  EXPECT_EQ(absent.MarshalJSON().first, "{}");
  EXPECT_EQ(Prop(Prop::Map{}).MarshalJSON().first, "{}");

  Prop p(Prop::Map{{"y", "2"}, {"x", "1"}, {"z", ""}, {"B", "<b>"}, {" a ", " p,q "}});
  EXPECT_TRUE(p.Has("z"));
  EXPECT_FALSE(p.Has("a"));  // Has does not trim
  EXPECT_EQ(p.Size(), 5u);
  const auto [text, err] = p.Encode();
  EXPECT_FALSE(err);
  EXPECT_EQ(text,
            "{\"B\":\"\\u003cb\\u003e\",\"a\":\"p" + kFullComma + "q\",\"x\":\"1\",\"y\":\"2\"}");
  EXPECT_EQ(p.Get(" a "), " p,q ");  // the map itself is not changed

  Prop bad(Prop::Map{{"x", "1"}, {"bad key", "2"}});
  const auto [none, bad_err] = bad.MarshalJSON();
  EXPECT_EQ(bad_err.Text(), kKeyError);
  EXPECT_EQ(none, "");
}

TEST(PropTest, UnmarshalAddsOverwritesAndIsAllOrNothing) {
  const Prop start(Prop::Map{{"keep", "k"}, {"x", "old"}});
  struct Case {
    std::string json;
    bool ok;
    Prop::Map after;  // when ok
  };
  const Case cases[] = {
      {R"({"x":"a,b","y":null," z ":"  q  "})",
       true,
       {{"keep", "k"}, {"x", "a" + kFullComma + "b"}, {"y", ""}, {"z", "q"}}},
      {"null", true, {{"keep", "k"}, {"x", "old"}}},
      {"{\"x\":\"a\x80\"}", true, {{"keep", "k"}, {"x", "a" + kFFFD}}},
      {R"({"y":"1","x":2})", false, {}},
      {R"({"y":"1","x":true})", false, {}},
      {R"({"y":"1","x":["a"]})", false, {}},
      {R"({"y":"1","x":{"a":"b"}})", false, {}},
      {R"(["x"])", false, {}},
      {R"("x")", false, {}},
      {R"({"y":"1","bad key":"2"})", false, {}},
      {R"({"y":)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Prop p = start;
    const gavel::Error err = p.Decode(c.json);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(p.Entries(), c.ok ? c.after : start.Entries());
  }
  Prop p;
  EXPECT_FALSE(p.UnmarshalJSON(R"({"bad key":"2"})").Text().empty());
  EXPECT_TRUE(p.Absent());  // a failure does not create the map
  EXPECT_FALSE(p.UnmarshalJSON("null"));
  EXPECT_FALSE(p.Absent());
  EXPECT_EQ(p.Size(), 0u);
}

TEST(PropTest, ParseTable) {
  const Prop start(Prop::Map{{"keep", "k"}, {"x", "old"}});
  struct Case {
    std::string text;
    PropFormat format;
    std::string error;
    Prop::Map after;  // when no error
  };
  const Case cases[] = {
      {"x:1, y ,z:u:v", kPropComma, "", {{"keep", "k"}, {"x", "1"}, {"y", ""}, {"z", "u:v"}}},
      {"x:1,:2", kPropComma, std::string(kKeyError), {}},
      {"x:1,5\ny:2", kPropLines, "", {{"keep", "k"}, {"x", "1" + kFullComma + "5"}, {"y", "2"}}},
      {"x:1\r\n\n  \n x : a  b \n", kPropLines, "", {{"keep", "k"}, {"x", "a b"}}},
      {"x:1,x:2", kPropComma, "", {{"keep", "k"}, {"x", "2"}}},
      {"", kPropComma, "", {{"keep", "k"}, {"x", "old"}}},
      {"new:1,bad key:2", kPropComma, std::string(kKeyError), {}},
      {"new:1,中:2", kPropComma, std::string(kKeyError), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Prop p = start;
    EXPECT_EQ(p.Parse(c.text, c.format).Text(), c.error);
    EXPECT_EQ(p.Entries(), c.error.empty() ? c.after : start.Entries());
  }
  Prop p;
  EXPECT_THROW(
      {
        try {
          p.Parse("x:1", 2);
        } catch (const gavel::Failure& f) {
          EXPECT_STREQ(f.what(), "invalid PropFormat (2)");
          throw;
        }
      },
      gavel::Failure);
}

TEST(PropTest, MergeComparesNormalisedValues) {
  Prop p(Prop::Map{{"x", "1"}, {"y", "a" + kFullComma + " b"}});
  struct Case {
    Prop::Map other;
    bool changed;
    std::string error;
    std::string json;
  };
  // Applied in order to the same map.
  const Case steps[] = {
      {{{"x", "1"}}, false, "", R"({"x":"1","y":"a， b"})"},
      {{{"y", " a,   b "}}, false, "", R"({"x":"1","y":"a， b"})"},
      {{{"z", "3"}, {"bad key", "4"}}, false, std::string(kKeyError), R"({"x":"1","y":"a， b"})"},
      {{{"x", ""}}, true, "", R"({"y":"a， b"})"},
      {{{"x", ""}, {" n ", "v"}}, true, "", R"({"n":"v","y":"a， b"})"},
  };
  for (const Case& c : steps) {
    const auto [changed, err] = p.Merge(Prop(c.other));
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(p.MarshalJSON().first, c.json);
  }
  EXPECT_TRUE(p.Has("x"));
  Prop fresh;
  EXPECT_FALSE(fresh.Merge(Prop()).first);
  EXPECT_TRUE(fresh.Absent());
}

// n entries "k0".."k<n-1>" with value v.
Prop::Map Keys(std::size_t n, const std::string& v = "1", std::size_t from = 0) {
  Prop::Map m;
  for (std::size_t i = from; i < from + n; ++i) m["k" + std::to_string(i)] = v;
  return m;
}

std::string Comma(const Prop::Map& m) {
  std::string text;
  for (const auto& [k, v] : m) text += (text.empty() ? "" : ",") + k + ":" + v;
  return text;
}

std::string JsonOf(const Prop::Map& m) {
  platform::Json j = platform::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

// The readers of outside text hold to the key and value bounds; stored text does not.
TEST(PropTest, ReadersHoldToTheBounds) {
  const std::string many = "property set of more than 256 keys";
  const std::string longer = "value of property 'k0' longer than 8192 bytes";
  struct Case {
    Prop start;
    Prop::Map text;
    std::string error;
    bool merged = false;  // Merge, handed no text, takes it: only what it would leave counts
  };
  const Case cases[] = {
      {Prop(), Keys(256), ""},
      {Prop(), Keys(257), many},
      {Prop(), Keys(257, ""), many, true},  // the text's keys count, removals too
      {Prop(), Keys(1, std::string(8192, 'x')), ""},
      {Prop(), Keys(1, std::string(8193, 'x')), longer},
      // Once normalised: an invalid byte takes three, a blank run one.
      {Prop(), Keys(1, std::string(2731, '\x80')), longer},
      {Prop(), Keys(1, "a" + std::string(20000, ' ') + "b"), ""},
      // The result counts, keys with a value only.
      {Prop(Keys(200)), Keys(56, "1", 200), ""},
      {Prop(Keys(200)), Keys(57, "1", 200), many},
      {Prop(Keys(256)), Keys(256, "2"), ""},
      {Prop(Keys(256)), Prop::Map{{"k0", ""}, {"new", "1"}}, ""},
      // A set stored larger before the bounds still takes changes, never a key more.
      {Prop(Keys(300)), Keys(100, "2"), ""},
      {Prop(Keys(300)), Prop::Map{{"new", "1"}}, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.start.Size()) + "+" +
                 std::to_string(c.text.size()));
    for (int form = 0; form < 3; ++form) {
      Prop p = c.start;
      const gavel::Error err = form == 0   ? p.Parse(Comma(c.text), kPropComma)
                               : form == 1 ? p.UnmarshalJSON(JsonOf(c.text))
                                           : p.Merge(Prop(c.text)).second;
      EXPECT_EQ(err.Text(), form == 2 && c.merged ? "" : c.error) << form;
      if (err) {
        EXPECT_EQ(p, c.start) << form;
      }
    }
    // Where a writer learns what the reader of its text refuses, and at which key.
    if (c.start.Absent()) {
      const auto [key, err] = FirstRefused(platform::ParseJson(JsonOf(c.text)));
      EXPECT_EQ(err.Text(), c.error);
      const auto past = std::next(c.text.begin(), std::min<std::size_t>(c.text.size() - 1, 256));
      EXPECT_EQ(key, c.error.empty() ? "" : c.error == many ? past->first : "k0");
    }
  }
  // A line that carries keys of its own is held to a bound that leaves room for them.
  Prop line;
  EXPECT_FALSE(line.Parse(Comma(Keys(259)), kPropComma, kPropMaxKeys + 3));
  EXPECT_EQ(line.Parse(Comma(Keys(260)), kPropComma, kPropMaxKeys + 3).Text(), many);
  EXPECT_EQ(line.Size(), 259U);

  Prop stored;
  EXPECT_FALSE(stored.Decode(JsonOf(Keys(300, std::string(9000, 'x')))));
  EXPECT_EQ(stored.Size(), 300U);
  // Read whole however large, past the JSON reader's member bound too, and written back whole.
  Prop large;
  const std::string text = JsonOf(Keys(5002));
  ASSERT_FALSE(large.Decode(text));
  EXPECT_EQ(large.Size(), 5002U);
  EXPECT_EQ(large.MarshalJSON().first, text);
  EXPECT_EQ(large.Merge(Prop(Keys(1, "2"))).second.Text(), "");
  EXPECT_EQ(large.Merge(Prop(Prop::Map{{"new", "1"}})).second.Text(), many);
  EXPECT_EQ(large.Size(), 5002U);
  EXPECT_FALSE(Prop().UnmarshalJSON(JsonOf(Keys(256))));
  EXPECT_NE(Prop().UnmarshalJSON(text).Text().find("object of more than 4096 members"),
            std::string::npos);
  EXPECT_EQ(TooManyProps().Text(), many);
  EXPECT_EQ(PropTooLong("k0").Text(), longer);
}

}  // namespace
}  // namespace nimbus
