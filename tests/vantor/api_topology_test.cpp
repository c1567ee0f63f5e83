// The topology plan text and the firmware stamp of topology lists.
#include "vantor/api_topology.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vantor::api_topology {
namespace {

// Pieces are split at commas, and one without a colon is dropped, so "3:1,,4" keeps only node 3.
// In "3:1:2" the value part is "1:2", which is no number and becomes 0. Numbers are decimal ("010"
// is 10), and those too large for int64 stop at its limits.
TEST(ParsePlan, PiecesPartsAndBounds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::map<std::int64_t, std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"3:1,4:3", {{3, 1}, {4, 3}}},
      {"x,y", {}},
      {"", {}},
      {"3:1,,4", {{3, 1}}},
      // A later piece for the same node wins.
      {"3:1,3:0", {{3, 0}}},
      // Split at the first colon; an unreadable part is 0.
      {"3:1:2", {{3, 0}}},
      {"a:b", {{0, 0}}},
      {":", {{0, 0}}},
      {" 3:1", {{0, 1}}},
      {"+3:-1", {{3, -1}}},
      {"0x10:010", {{0, 10}}},
      {"99999999999999999999:-99999999999999999999", {{kMax, kMin}}},
      {"9223372036854775807:-9223372036854775808", {{kMax, kMin}}},
  };
  for (const Case& k : cases) EXPECT_EQ(ParsePlan(k.text).Entries, k.want) << k.text;
  // The JSON keys are text, so "10" comes before "9" although the map holds 9 first.
  EXPECT_EQ(ParsePlan("10:1,9:0").ToJson().dump(), "{\"10\":1,\"9\":0}");
}

TEST(UpdateMasterVer, StampsEveryDepth) {
  // Every node starts with sys_ver "stale", so a node that is passed over would be noticed.
  const auto node = [](const std::string& app) {
    shared::Topo t;
    EXPECT_FALSE(
        t.Props.Decode(R"({"app_ver":")" + app + R"(","mcu_ver":"2.0","sys_ver":"stale"})"));
    return t;
  };
  std::vector<shared::Topo> list{node("1.0"), node("9")};
  list[0].Children = {node("9")};
  list[0].Children[0].Children = {node("1.0.0")};
  std::vector<std::string> asked;
  // The key is app_ver and mcu_ver joined by a line feed, each filled up to three parts: "1.0" and
  // "2.0" ask for "1.0.0\n2.0.0". A lookup without a result stamps "-". Equal keys are asked
  // again, hence four calls for two different keys.
  const shared::FwVerLookup fwVer = [&](const std::string& key) -> std::optional<std::string> {
    asked.push_back(key);
    if (key == "1.0.0\n2.0.0") return "M1";
    return std::nullopt;
  };
  const std::vector<shared::Topo> out = updateMasterVer(list, fwVer);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Props.SysVer(), "M1");
  EXPECT_EQ(out[0].Children[0].Props.SysVer(), "-");
  EXPECT_EQ(out[0].Children[0].Children[0].Props.SysVer(), "M1");
  EXPECT_EQ(out[1].Props.SysVer(), "-");
  // Children before their parent; the input list is left as it was.
  EXPECT_EQ(asked, (std::vector<std::string>{"1.0.0\n2.0.0", "9.0.0\n2.0.0", "1.0.0\n2.0.0",
                                             "9.0.0\n2.0.0"}));
  EXPECT_EQ(list[0].Props.SysVer(), "stale");
  EXPECT_TRUE(updateMasterVer({}, fwVer).empty());
}

}  // namespace
}  // namespace vantor::api_topology
