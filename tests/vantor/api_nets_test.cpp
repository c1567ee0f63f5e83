// The property checkers of the network endpoints: what a line or a list of lines becomes,
// and the failure texts that reach the 400 reply.
#include "vantor/api_nets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "vantor/api_network.h"

namespace vantor {
namespace {

TEST(NetsPropsCheck, LinesBecomeMapsOrTheFirstFailure) {
  struct Case {
    std::string text;
    std::string want;  // JSON of the maps, or the failure text
  };
  // The first colon splits key from value, so name:B:1 gives the name B:1. Blank lines are
  // skipped, repeated names stay, and an item with an empty value is missing from the JSON; ident
  // is accepted when it has no value.
  const std::vector<Case> cases = {
      {"name:B:1,a:x y\n\n  name:B:2,title:T  \r\n", R"([{"a":"x y","name":"B:1"},)"
                                                     R"({"name":"B:2","title":"T"}])"},
      {"name:B:1\nname:B:1,a:", R"([{"name":"B:1"},{"name":"B:1"}])"},
      {"title:x\nname:B:2", "props中缺少'name'（title:x）"},
      {" name: ,b:1 ", "props中缺少'name'（name: ,b:1）"},
      {"name:B:1,ident:7", "props中不可包含'ident'"},
      {"name:B:1,ident:", R"([{"name":"B:1"}])"},
      {"100%:x,name:B:1", "key format error"},
      {"\n \n", "props中应至少包含一个有效网络属性"},
      {"", "props中应至少包含一个有效网络属性"},
  };
  for (const Case& c : cases) {
    const tiller::param::CheckResult r = api_nets::ParsePropsList(c.text);
    if (!r.Failure.empty()) {
      EXPECT_EQ(platform::Format(r.Failure, {}), c.want) << c.text;
      continue;
    }
    // Has to stop the test on failure, since the next statement dereferences the replacement.
    ASSERT_TRUE(r.Replacement) << c.text;
    EXPECT_EQ(platform::WriteJson(r.Replacement->ToJson()), c.want) << c.text;
  }
}

TEST(NetworkPropsCheck, OneLineOfItemsAndTheListKey) {
  const tiller::param::CheckResult ok = api_network::ParseProps("b:2, a : 1 ,image:");
  ASSERT_TRUE(ok.Failure.empty());
  EXPECT_EQ(platform::WriteJson(ok.Replacement->ToJson()), R"({"a":"1","b":"2"})");
  // An item with an empty value is kept in the props although the JSON above leaves it out, so a
  // key given as empty can be told from an absent one.
  EXPECT_TRUE(ok.Replacement->As<api_network::PropArg>()->props.Has("image"));
  EXPECT_EQ(api_network::ParseProps("a-b:1").Failure, "key format error");

  network::network filter;
  filter.Owner = 7;
  filter.Title = "50%";
  // The key is the filter's JSON followed by the two numbers, so filters that differ in a field
  // shown there get different keys. The percent sign goes in unchanged.
  EXPECT_EQ(api_network::ListKey(filter, 2, 10),
            R"({"props":{},"name":"","title":"50%","country":"","province":"","city":"",)"
            R"("district":"","owner":7,"created":0,"updated":0}_2_10)");
}

}  // namespace
}  // namespace vantor
