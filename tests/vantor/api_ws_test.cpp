/*
 * Checks two text helpers with tables of input and expected output: summarizeEventData, which
 * shortens event data to one line, and GatewayLogName, which reduces a log name to a path below
 * its gateway folder or refuses it with an empty string.
 */
#include "vantor/api_ws.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::api_ws {
namespace {

using platform::Json;

// The limit counts the JSON form with its quotes: 26 letters make 28 bytes, so the first 16, a
// quote and 15 letters, are kept and "..." follows.
TEST(SummarizeEventData, CutsLongValuesAndMasksSecrets) {
  const struct {
    Json data;
    std::string want;
  } cases[] = {
      {Json{{"k", "abcdefghijklmnopqrstuvwxyz"}}, R"(k:"abcdefghijklmno...)"},
      {Json{{"k", "abcdefghijklmn"}}, R"(k:"abcdefghijklmn")"},  // 16 bytes: whole
      {Json{{"n", 42}}, "n:42"},
      {Json{{"authkey", "0123456789abcdef"}}, "authkey:***"},
      {Json{{"db_pwd", "x"}}, "db_pwd:***"},
      {Json{{"pwd_hint", "x"}}, R"(pwd_hint:"x")"},
      {Json{{"a", 1}, {"b", {{"c", true}}}}, R"(a:1; b:{"c":true})"},
      {Json::object(), ""},
      {Json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeEventData(c.data), c.want) << c.data.dump();
}

// Dot segments are resolved before the check: "a/../b" ends as "b", while "a/../../x" leaves the
// folder.
TEST(GatewayLogName, StaysInsideTheGatewayFolder) {
  const struct {
    std::string base;
    std::string want;  // "": refused
  } cases[] = {
      {"kestrel/12", "kestrel/12"},
      {"kestrel/./gw7", "kestrel/gw7"},
      {"kestrel/a/../b", "kestrel/b"},
      {"kestrel/sub/12", "kestrel/sub/12"},
      {"kestrel/../log", ""},
      {"kestrel/../../etc/passwd", ""},
      {"kestrel/a/../../x", ""},
      {"kestrel/", ""},
      {"kestrel/.", ""},
      {"kestrel/..", ""},
      {std::string("kestrel/a\0b", 11), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayLogName(c.base), c.want) << c.base;
}

}  // namespace
}  // namespace vantor::api_ws
