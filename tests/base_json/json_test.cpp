#include "base/json/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using platform::Json;
using platform::WriteJson;

TEST(JsonWriter, Scalars) {
  const std::pair<Json, std::string> cases[] = {
      {Json(42), "42"},
      {Json(42.0), "42"},  // a whole float prints without ".0"
      {Json(-0.5), "-0.5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(WriteJson(v), want) << want;
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\r\x01\\", R"("tab\tnl\ncr\r\u0001\\")"},
      {"中文", "\"中文\""},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WriteJson(Json(in)), want) << want;
  // Without HTML escaping only JSON's own escapes apply.
  EXPECT_EQ(WriteJson(Json("<&>\u2028"), {.escape_html = false}), "\"<&>\u2028\"");
}

TEST(JsonWriter, IndentedWithNewline) {
  Json v = Json::object();
  v["b"] = Json::array({1, "x"});
  v["a"] = Json::object();
  v["c"] = Json::array();
  EXPECT_EQ(WriteJson(v, platform::kReplyStyle),
            "{\n    \"b\": [\n        1,\n        \"x\"\n    ],\n    \"a\": {},\n"
            "    \"c\": []\n}\n");
  EXPECT_EQ(WriteJson(v), R"({"b":[1,"x"],"a":{},"c":[]})");
}

// Items and members written one by one, at any depth, give the text of the whole value.
TEST(JsonWriter, MembersOneByOneGiveTheWholeText) {
  const Json items = Json::array(
      {Json::object({{"a", "<1>"}, {"b", nullptr}}), Json::array({1, Json::object()}), "x"});
  Json nested = Json::object();
  nested["k"] = Json::object({{"x", 1}, {"y", items}});
  for (const platform::JsonStyle& style : {platform::kReplyStyle, platform::JsonStyle{}}) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      platform::AppendJsonItem(out, style, 0, i);
      platform::AppendJsonAt(out, items[i], style, 1);
    }
    platform::AppendJsonClose(out, ']', style, 0);
    if (style.newline) out += '\n';
    EXPECT_EQ(out, WriteJson(items, style));

    out = "{";
    platform::AppendJsonKey(out, "k", style, 0, 0);
    out += '{';
    platform::AppendJsonKey(out, "x", style, 1, 0);
    platform::AppendJsonAt(out, 1, style, 2);
    platform::AppendJsonKey(out, "y", style, 1, 1);
    platform::AppendJsonAt(out, items, style, 2);
    platform::AppendJsonClose(out, '}', style, 1);
    platform::AppendJsonClose(out, '}', style, 0);
    if (style.newline) out += '\n';
    EXPECT_EQ(out, WriteJson(nested, style));
  }
}

TEST(JsonWriter, SortedMapsKeepRecordOrder) {
  Json record = Json::object();
  record["zeta"] = 1;  // a record: declared order stays
  record["alpha"] = 2;
  Json map = platform::SortedObject({{"b", 1}, {"B", 2}, {"a", record}});
  EXPECT_EQ(WriteJson(map), R"({"B":2,"a":{"zeta":1,"alpha":2},"b":1})");
  EXPECT_EQ(WriteJson(platform::SortKeys(map)), R"({"B":2,"a":{"alpha":2,"zeta":1},"b":1})");
}

TEST(JsonWriter, BytesAsBase64) {
  EXPECT_EQ(WriteJson(Json::binary({'a', 'b', 'c', 'd'})), "\"YWJjZA==\"");
}

// The bounded reader gives what the library's own reader gives, member order and repeated
// keys included, and fails where it fails with the same text.
TEST(JsonReader, SameValueAsTheLibraryReader) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i)
    many += "\"k" + std::to_string(i % 23) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":{\"a\":1,\"b\":[1,{\"b\":2,\"a\":3,\"b\":4}]}}";
  const std::string cases[] = {
      "null", " true ", "-12", "18446744073709551615", "-9223372036854775808", "1.5e300", "0.1",
      R"("a\u00e9\ud83d\ude00\n")", "[]", "{}", "[[],{},[{}]]", R"({"b":1,"a":2,"c":3})",
      R"({"a":1,"b":2,"a":3})",            // first place, last value
      R"({"a":{"x":1},"b":2,"a":[1,2]})",  // a repeat replaces a container by another
      R"({"a":[1],"a":{"y":{"y":1,"y":2}}})", R"({"x":{"a":1,"a":null,"a":"z"},"x":{"b":1}})",
      R"([{"a":1,"a":2},{"a":3}])", many,
      // Malformed texts fail alike.
      "", "[", "{\"a\"}", "{\"a\":1,}", "[1,]", "01", "\"\\ud800\"", "nul", "1 2", "\"\x01\"",
      "{\"a\":1}}", "1e999"};
  for (const std::string& text : cases) {
    std::optional<Json> want;
    std::string wantError;
    try {
      want = Json::parse(text);
    } catch (const Json::exception& e) {
      wantError = e.what();
    }
    try {
      const Json got = platform::ParseJson(text);
      ASSERT_TRUE(want) << text << " parsed, the library says " << wantError;
      EXPECT_EQ(got, *want) << text;
      EXPECT_EQ(got.dump(), want->dump()) << text;
    } catch (const Json::exception& e) {
      EXPECT_FALSE(want) << text << ": " << e.what();
      EXPECT_EQ(e.what(), wantError) << text;
    }
  }
}

std::string Nested(int levels, char open, std::string_view inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"k\":";
  text += inner;
  for (int i = 0; i < levels; ++i) text += open == '[' ? ']' : '}';
  return text;
}

std::string Members(std::size_t n, std::size_t distinct) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i)
    text += (i ? ",\"" : "\"") + std::to_string(i % distinct) + "\":" + std::to_string(i);
  return text + "}";
}

// What the bound refuses, with the parse failure's type and a text that names the bound.
std::string Refusal(std::string_view text, int outer = 0) {
  try {
    (void)platform::ParseJson(text, outer);
  } catch (const Json::parse_error& e) {
    return e.what();
  }
  return "";
}

TEST(JsonReader, DepthAndMemberBounds) {
  const std::string deep = "nesting deeper than 64 levels";
  const std::string wide = "object of more than 4096 members";
  EXPECT_EQ(Refusal(Nested(64, '[')), "");
  EXPECT_EQ(Refusal(Nested(64, '{')), "");
  EXPECT_EQ(platform::ParseJson(Nested(64, '[')).dump(), Json::parse(Nested(64, '[')).dump());
  EXPECT_NE(Refusal(Nested(65, '[')).find(deep), std::string::npos);
  EXPECT_NE(Refusal(Nested(65, '{')).find(deep), std::string::npos);
  EXPECT_NE(Refusal("[" + Nested(64, '{') + "]").find(deep), std::string::npos);
  // A member value read on its own counts the levels around it.
  EXPECT_EQ(Refusal(Nested(63, '['), 1), "");
  EXPECT_NE(Refusal(Nested(64, '['), 1).find(deep), std::string::npos);
  // Refused at the 65th level, before the rest is read or the missing ends are seen.
  EXPECT_NE(Refusal(std::string(300000, '[')).find(deep), std::string::npos);

  EXPECT_EQ(Refusal(Members(4096, 4096)), "");
  EXPECT_EQ(platform::ParseJson(Members(4096, 4096)).size(), 4096U);
  EXPECT_NE(Refusal(Members(4097, 4097)).find(wide), std::string::npos);
  // The members of the text count, repeated keys too.
  EXPECT_NE(Refusal(Members(4097, 3)).find(wide), std::string::npos);
  EXPECT_NE(Refusal("[1,{\"a\":" + Members(4097, 4097) + "}]").find(wide), std::string::npos);
  // Arrays have no member bound; many objects of the bound side by side are fine.
  std::string wideList = "[";
  for (int i = 0; i < 3; ++i) wideList += (i ? "," : "") + Members(4096, 4096);
  EXPECT_EQ(Refusal(wideList + "]"), "");
  EXPECT_EQ(platform::JsonMembersError().what(), Refusal(Members(4097, 4097)));
}

// The service's own texts are read whole: no member bound, the same value as the library's
// reader, repeats merged; the depth bound stays.
TEST(JsonReader, OwnTextsHaveNoMemberBound) {
  for (const std::size_t distinct : {5002U, 3U}) {
    const std::string text = "[" + Members(5002, distinct) + "]";
    EXPECT_EQ(platform::ParseOwnJson(text).dump(), Json::parse(text).dump()) << distinct;
  }
  std::string deep;
  try {
    (void)platform::ParseOwnJson(Nested(65, '{'));
  } catch (const Json::parse_error& e) {
    deep = e.what();
  }
  EXPECT_NE(deep.find("nesting deeper than 64 levels"), std::string::npos) << deep;
  EXPECT_THROW(platform::ParseOwnJson("{\"a\":"), Json::parse_error);
}

// A list of n values: n - 1 zeros, and last as the last one.
std::string List(std::size_t n, std::string_view last = "0") {
  std::string text = "[";
  for (std::size_t i = 1; i < n; ++i) text += "0,";
  return text.append(last) + "]";
}

TEST(JsonReader, ValueBound) {
  const std::string many = "document of more than 2000000 values";
  const std::size_t most = platform::kJsonMaxValues;
  // The list itself is a value, and so is each array, object and key inside it.
  EXPECT_EQ(platform::ParseJson(List(most - 1)).size(), most - 1);
  EXPECT_NE(Refusal(List(most)).find(many), std::string::npos);
  EXPECT_EQ(Refusal(List(most - 3, "{\"k\":[]}")), "");
  EXPECT_NE(Refusal(List(most - 2, "{\"k\":[]}")).find(many), std::string::npos);
  // Refused where the bound is passed, before a malformed rest is seen.
  EXPECT_NE(Refusal(List(most) + "]]").find(many), std::string::npos);

  // A document read part by part is held to the bound as a whole.
  std::size_t values = 0;
  EXPECT_EQ(platform::ParseJsonPart(List(most / 2), 1, values).size(), most / 2);
  EXPECT_EQ(values, most / 2 + 1);
  EXPECT_EQ(platform::ParseJsonPart(List(most / 2 - 2), 1, values).size(), most / 2 - 2);
  EXPECT_EQ(values, most);
  values = most - 1;
  EXPECT_NO_THROW(platform::ParseJsonPart("0", 1, values));
  EXPECT_THROW(platform::ParseJsonPart("0", 1, values), Json::parse_error);

  // What is stored is read whole; the other bounds stay.
  EXPECT_EQ(platform::ParseOwnJson(List(most + 1)).size(), most + 1);
  EXPECT_THROW(platform::ParseOwnJson(Nested(65, '[')), Json::parse_error);
}

TEST(JsonReader, LargeObjectsWithRepeatsMatchTheLibraryReader) {
  for (const std::size_t distinct : {1U, 17U, 1000U, 4096U}) {
    const std::string text = Members(4096, distinct);
    const Json got = platform::ParseJson(text);
    const Json want = Json::parse(text);
    EXPECT_EQ(got.dump(), want.dump()) << distinct;
  }
}

TEST(JsonWriter, SortedKeysOfLargeObjects) {
  std::map<std::string, Json> members;
  for (int i = 0; i < 5000; ++i) members.emplace(std::to_string(i), i);
  const Json sorted = platform::SortedObject(members);
  ASSERT_EQ(sorted.size(), 5000U);
  EXPECT_EQ(sorted.begin().key(), "0");
  EXPECT_EQ(platform::SortKeys(Json::parse(R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":2})")).dump(),
            R"({"a":2,"b":{"c":[{"y":2,"z":1}],"d":1}})");
}

}  // namespace
