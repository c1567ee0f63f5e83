#include "base/json/json.h"

#include <gtest/gtest.h>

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

}  // namespace
