/*
 * Tests how a posted list of actions becomes log rows and is found again. getOpLog parses the
 * body, drops items whose action is not accepted, adds network titles and gives no value for a
 * body it refuses. Submit stores such a list, and Find searches the rows by network owner, action
 * or index key. The fixture provides the network and node tables; the tests that store call
 * InitOpLogger before their first Submit.
 */
#include "vantor/api_oplog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"

namespace vantor::api_oplog {
namespace {

using platform::Json;

TEST(CliAddrTest, PeerAddressOnly) {
  // The port is cut off, an IPv4 address mapped into IPv6 comes out as plain IPv4, and IPv6 comes
  // out in lower case. A host name gives an empty text.
  const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.7:5123", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"[::1]:1", "::1"},
      {"localhost:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CliAddr(c.remote), c.want) << c.remote;
}

TEST(SplitCsvTest, ItemsAsTheyCome) {
  using V = std::vector<std::string>;
  // An empty text gives no items rather than one empty item, yet a trailing comma does add an
  // empty one: three commas make four items.
  EXPECT_EQ(SplitCsv(""), V{});
  EXPECT_EQ(SplitCsv("a"), V{"a"});
  EXPECT_EQ(SplitCsv("a, b,,"), (V{"a", " b", "", ""}));
}

class OpLogPostTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/network.sql" || f.name == "schema/node.sql") db().Exec(f.text);
    }
    db().Exec(
        "INSERT INTO network (name,owner,title,created,updated) VALUES "
        "('B:1',7,'东门',0,0),('B:2',7,'',0,0)");
    pool_ = support::OpenDb(address());
  }

  std::unique_ptr<tabula::DB> pool_;
};

TEST_F(OpLogPostTest, KeepsAcceptedActionsAndAddsTitles) {
  const char* body = R"([
    {"action": "login", "timestamp": 5},
    {"action": "reboot", "proj_id": "B:1"},
    {"note": "no action"},
    {"action": 3},
    {"action": "device_regist", "proj_id": "B:1", "device_sn": "S1"},
    {"action": "networking", "proj_id": "B:2"},
    {"action": "proj_handover", "proj_id": "B:404"},
    {"action": "account_shift", "proj_id": ""},
    {"action": "firmware_ota", "proj_id": "B:1", "proj_name": "old"}
  ])";
  // Six of the nine items stay, in their order; reboot, the item without an action and the one
  // with a numeric action are dropped. A title found for the network replaces a proj_name sent
  // along, while an empty title or an unknown network adds none.
  const auto log = getOpLog(*pool_, body, 42, "阿明", "[::ffff:10.1.2.3]:999");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->UserID, 42u);
  EXPECT_EQ(log->Name, "阿明");
  EXPECT_EQ(log->CliAddr, "10.1.2.3");
  std::vector<std::string> got;
  for (const Json& item : log->Props) got.push_back(platform::SortKeys(item).dump());
  EXPECT_EQ(got,
            (std::vector<std::string>{
                R"({"action":"login","timestamp":5})",
                R"({"action":"device_regist","device_sn":"S1","proj_id":"B:1","proj_name":"东门"})",
                R"({"action":"networking","proj_id":"B:2"})",
                R"({"action":"proj_handover","proj_id":"B:404"})",
                R"({"action":"account_shift","proj_id":""})",
                R"({"action":"firmware_ota","proj_id":"B:1","proj_name":"东门"})",
            }));
  // Every action key of the table passes.
  std::string all = "[";
  for (std::string_view a : kActions) all += R"({"action":")" + std::string(a) + R"("},)";
  // Turns the last comma into the closing bracket, which makes the text valid JSON.
  all.back() = ']';
  EXPECT_EQ(getOpLog(*pool_, all, 1, "u", "")->Props.size(), kActions.size());
  // Only other actions: a submission that stores nothing.
  const auto none = getOpLog(*pool_, R"([{"action":"x"}])", 1, "u", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Props.empty());
}

TEST_F(OpLogPostTest, NoSubmissionForMalformedOrEmptyBodies) {
  auto capture = std::make_shared<support::ReportCapture>();
  gavel::SetLogWriter(capture);
  // One element that is not an object refuses the whole list, whereas an unknown action only drops
  // its own item.
  for (const char* body :
       {R"({"action":"login"})", "[1]", R"([{"action":"login"},[]])", "not json", ""}) {
    SCOPED_TRACE(body);
    // Cleared for each body, or the text logged for an earlier one would satisfy the check below.
    capture->Clear();
    EXPECT_FALSE(getOpLog(*pool_, body, 1, "u", "1.2.3.4:5"));
    EXPECT_FALSE(capture->Text().empty());  // logged
  }
  capture->Clear();
  EXPECT_FALSE(getOpLog(*pool_, "[]", 1, "u", "1.2.3.4:5"));
  EXPECT_TRUE(capture->Text().empty());  // an empty array is not logged
  // A failing title query gives no submission either.
  db().Exec("DROP TABLE network");
  EXPECT_FALSE(getOpLog(*pool_, R"([{"action":"login","proj_id":"B:1"}])", 1, "u", ""));
  EXPECT_TRUE(capture->Contains("network"));
  // Puts standard error back, so that later tests do not write into this test's capture.
  gavel::SetLogWriter(gavel::Stderr());
}

TEST_F(OpLogPostTest, SubmitStoresUnderTheIndexKeys) {
  auto [purge, err] = nimbus::InitOpLogger(*pool_, "oplog", 30);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Submit(*pool_, "[]", 1, "u", "1.2.3.4:5"));
  EXPECT_TRUE(Submit(*pool_,
                     R"([{"action":"device_replace","device_sn_old":"X1","device_sn_new":"X2",)"
                     R"("proj_id":"B:1"},{"action":"other"}])",
                     9, "u9", "1.2.3.4:5"));
  const auto rows = db().Query("SELECT oper_id, cli_addr, action, props FROM oplog");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0] + "|" + *rows[0][1] + "|" + *rows[0][2], "9|1.2.3.4|device_replace");
  // Compared as parsed JSON, so member order and spacing in the stored text do not matter. The
  // action is not among the props; it sits in its own column.
  EXPECT_EQ(
      Json::parse(*rows[0][3]),
      Json::parse(
          R"({"device_sn_new":"X2","device_sn_old":"X1","proj_id":"B:1","proj_name":"东门"})"));
  std::vector<std::string> idx;
  for (const auto& r : db().Query("SELECT idx FROM oplog_idx ORDER BY id")) {
    idx.push_back(r[0].value_or("-"));
  }
  // The one stored item makes four index rows: one with a NULL key, shown as -, then the new
  // device, the old device and the network.
  EXPECT_EQ(idx, (std::vector<std::string>{"-", "X2", "X1", "B:1"}));
  // User 9 submitted the action, yet 7 finds it: this search goes by who owns the network, not by
  // who acted.
  const auto found = Find(*pool_, 7, "", "", 0, 30);  // 7 owns B:1
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("proj_name"), "东门");
  // With 0 as the owner, a list of actions or keys finds the row as soon as one entry matches;
  // with both lists empty nothing is found.
  EXPECT_EQ(Find(*pool_, 0, "login,device_replace", "", 0, 30).size(), 1u);
  EXPECT_EQ(Find(*pool_, 0, "", "B:9,X1", 0, 30).size(), 1u);
  EXPECT_TRUE(Find(*pool_, 0, "", "B:9, X1", 0, 30).empty());  // items are not trimmed
  EXPECT_TRUE(Find(*pool_, 0, "", "", 0, 30).empty());
  // A store failure is raised (the endpoint's 500).
  db().Exec("DROP TABLE oplog_idx");
  EXPECT_THROW(Submit(*pool_, R"([{"action":"login"}])", 1, "u", ""), gavel::Failure);
}

// What the database's JSON check would refuse is no submission (400), not a failed store
// (500): the stored members nest at most 31 levels, the item's object included; a deep
// "timestamp" is not stored and does not count.
TEST_F(OpLogPostTest, ItemsNestedDeeperThanTheDatabaseStoresAreRefused) {
  auto [purge, err] = nimbus::InitOpLogger(*pool_, "oplog", 30);
  ASSERT_FALSE(err) << err.Text();
  // The count includes the object itself: item(3) puts [[]] under the key, two arrays inside one
  // object.
  const auto item = [](int levels, const char* key = "x") {  // the item's object and arrays
    return R"([{"action":"login",")" + std::string(key) + "\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}]";
  };
  EXPECT_TRUE(Submit(*pool_, item(nimbus::kOpLogMaxDepth), 1, "u", ""));
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM oplog").value_or("-"), "1");
  EXPECT_FALSE(Submit(*pool_, item(nimbus::kOpLogMaxDepth + 1), 1, "u", ""));
  EXPECT_FALSE(Submit(*pool_, item(63), 1, "u", ""));  // the submission's array: 64 levels
  EXPECT_TRUE(Submit(*pool_, item(63, "timestamp"), 1, "u", ""));
  // The check is the database's own: one level more is what it refuses.
  EXPECT_THROW(tabula::Exec(*pool_,
                            "INSERT INTO oplog (oper_id,oper_name,action,props,timestamp) VALUES "
                            "(1,'u','login',?,1)",
                            "{\"x\":" + std::string(nimbus::kOpLogMaxDepth, '[') +
                                std::string(nimbus::kOpLogMaxDepth, ']') + "}"),
               gavel::Failure);
  // Only the first and the last Submit left a row; the two refused ones and the direct insert, an
  // object around kOpLogMaxDepth arrays, added none.
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM oplog").value_or("-"), "2");
}

}  // namespace
}  // namespace vantor::api_oplog
