// The dashboard's network pages on the test schema, with the central service's stand-in
// answering firmware versions and a clock that the test sets: list filters, pages and rows,
// one version look-up per row, the detail of a network and its running time, and the counts.
#include "hub/network.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "atrium/client.h"
#include "hub/reports_fixture.h"
#include "platform/clock/clock.h"
#include "support/standin/standin.h"

namespace hub {
namespace {

using platform::Json;

class NetworkPagesTest : public testing::ReportsDbTest {
 protected:
  void SetUp() override {
    SetUpReports({"network", "node", "device", "netstat", "telemetry", "tv"});
    // A skip raised by the base set-up does not leave this function, so return before building on
    // it.
    if (IsSkipped()) return;
    std::tm noon{};
    // The month counts from 0 and the year from 1900, so this is 24 June 2024, 12:00 local time.
    // Local noon puts the last midnight 12 h back, which the offsets in the tests rely on.
    noon.tm_hour = 12;
    noon.tm_mday = 24;
    noon.tm_mon = 5;
    noon.tm_year = 124;
    clock_.Set(platform::FromLocalTm(noon));
    // Only this pair of app and mcu versions has a known answer; another pair makes the row show
    // "-".
    standin::ServeCentral(central_, {{}, {{"app:2.0.0,mcu:1.0.0", "V-2"}}});
    client_ = std::make_unique<atrium::Client>(atrium::Settings{central_.BaseURL(), "x"});
    // The mcu version comes first, then the app version. client_ is read through this at call
    // time.
    version_ = [this](std::string_view mcu, std::string_view app) {
      return client_->GetMasertVer(mcu, app);
    };
  }
  pageData List(const std::string& title, std::int64_t owner, std::int64_t alive,
                std::int64_t page = 1, std::int64_t limit = 10) {
    return networkList(*pool_, *cache_, version_, clock_, title, owner, alive, PageOf(page, limit));
  }
  // Counts look-ups since the last ClearRequests; the comparison adds 1 for a matching path and 0
  // otherwise.
  std::size_t VersionCalls() {
    std::size_t n = 0;
    for (const standin::Recorded& r : central_.Requests()) n += r.path == "/api/fwver";
    return n;
  }

  // Declared before client_, so it is destroyed after the client that talks to it.
  standin::Server central_;
  std::unique_ptr<atrium::Client> client_;
  MasterVersion version_;
};

// Noon of 24 June: yesterday began 36 h ago, the day before yesterday 60 h ago.
TEST_F(NetworkPagesTest, ListFiltersPagesAndRows) {
  Net("B:10023", 5, "Plain");
  Node("B:10023", 1, "SN-1", 0,
       R"({"node_type":"0","online":"1","app_ver":"2.0.0","mcu_ver":"1.0.0"})");
  Node("B:10023", 2, "SN-2", 1, R"({"node_type":"1","online":"0"})");
  Node("B:10023", 3, "SN-3", -1, R"({"node_type":"1","online":"1"})");
  // Both ends fall just after yesterday's midnight, so an alive value of 2, today and yesterday,
  // still includes this network.
  Report("SN-1", "B:10023", "10", -36 * 3600 + 1, -36 * 3600 + 2.5);
  // The title holds the digits of the first network's id, so a search for "10023" must match ids
  // and titles alike.
  Net("B:7", 5, "T-10023-x");
  Node("B:7", 1, "SN-7", 0, R"({"node_type":"0","app_ver":"3.0.0","mcu_ver":"1.0.0"})");
  // Ends one second before yesterday's midnight: outside alive 2, inside alive 7.
  Report("SN-7", "B:7", "1", -36 * 3600 - 2, -36 * 3600 - 1);
  // The title has both SQL LIKE wildcards. Searching for "%" or "_" must find only this row, which
  // fails if they are not taken literally.
  Net("B:8", 6, "50%_off");
  Net("B:9", 5, "nine");
  Node("B:9", 1, "SN-9", 0, R"({"node_type":"0","app_ver":"2.0.0"})");
  Report("SN-9", "B:9", "1", -60, -50);
  Report("SN-9", "B:90", "1", -60, -50);  // another network's

  struct Case {
    std::string title;
    std::int64_t owner;
    std::int64_t alive;
    std::int64_t page;
    std::int64_t limit;
    std::vector<std::string> names;  // {"null"}: a null list
    // Matches over all pages, not the rows on this one.
    std::int64_t total;
  };
  // Owner 0 and alive 0 switch those filters off. With 4 matches and a limit of 3, page 2 holds
  // the fourth row and page 3 has a null list but still total 4; a filter that matches nothing
  // gives an empty list and total 0.
  const std::vector<Case> cases = {
      {"", 0, 0, 1, 10, {"B:10023", "B:7", "B:8", "B:9"}, 4},
      {"B:10023", 0, 0, 1, 10, {"B:10023"}, 1},
      {"10023", 0, 0, 1, 10, {"B:10023", "B:7"}, 2},
      {"%", 0, 0, 1, 10, {"B:8"}, 1},
      {"_", 0, 0, 1, 10, {"B:8"}, 1},
      {"", 5, 0, 1, 10, {"B:10023", "B:7", "B:9"}, 3},
      {"", 0, 2, 1, 10, {"B:10023", "B:9"}, 2},
      {"", 0, 7, 1, 10, {"B:10023", "B:7", "B:9"}, 3},
      {"", 6, 30, 1, 10, {}, 0},
      {"", 0, 0, 2, 3, {"B:9"}, 4},
      {"", 0, 0, 3, 3, {"null"}, 4},
      {"", 7, 0, 1, 10, {}, 0},
  };
  for (const Case& c : cases) {
    const pageData got = List(c.title, c.owner, c.alive, c.page, c.limit);
    std::vector<std::string> names;
    // Looping over a null list adds no names, so this marker is what tells null from [].
    if (got.List.is_null()) names.push_back("null");
    for (const Json& row : got.List) names.push_back(row["netid"]);
    EXPECT_EQ(names, c.names) << c.title << " " << c.owner << " " << c.alive << " " << c.page;
    EXPECT_EQ(got.Total, c.total) << c.title;
    if (c.total == 0) {
      EXPECT_EQ(got.ToJson().dump(), R"({"list":[],"total":0})");
    }
  }

  central_.ClearRequests();
  const Json rows = List("", 0, 0).List;
  // Node 3 says it is online but has parent -1, so it counts under disable and not under online.
  // The report ended at 2.5 s past midnight, and updated drops the fraction.
  EXPECT_EQ(rows[0], (Json{{"netid", "B:10023"},
                           {"title", "Plain"},
                           {"online", 1},
                           {"offline", 1},
                           {"disable", 1},
                           {"updated", At(-36 * 3600 + 2).substr(0, 19)},
                           {"owner", "5"},
                           {"version", "V-2"},
                           {"short_off_cnt", 1},
                           {"long_off_cnt", 0}}));
  // A version the central service does not know, no root, a root without mcu_ver.
  EXPECT_EQ(rows[1]["version"], "-");
  EXPECT_EQ(rows[2]["version"], "-");
  EXPECT_EQ(rows[2]["updated"], "-");
  EXPECT_EQ(rows[3]["version"], "-");
  // One look-up per row whose root has both versions, every time.
  EXPECT_EQ(VersionCalls(), 2u);
  // B:10023 and B:7 are looked up again, taking the count from 2 to 4, so answers are not kept
  // between lists.
  List("", 0, 0);
  EXPECT_EQ(VersionCalls(), 4u);

  // A look-up that fails fails the page.
  central_.Route("GET", "/api/fwver", standin::Envelope(500, nullptr, "broken"));
  EXPECT_THROW(List("", 0, 0), gavel::Failure);
  // The root of B:9 has no mcu_ver, so this page makes no look-up and succeeds while the service
  // is failing.
  EXPECT_EQ(List("nine", 0, 0).List.size(), 1u);
}

TEST_F(NetworkPagesTest, DetailAndRunningTime) {
  Net("B:1", 5, "one");
  // The fourth argument is the parent's node number, 0 for the root. Nodes 1, 2 and 3 form a
  // chain; node 4 with -1 and node 5 with the absent parent 9 end up in waif.
  Node("B:1", 1, "SN-1", 0, R"({"node_type":"0"})");
  Node("B:1", 2, "SN-2", 1, "{}");
  Node("B:1", 3, "SN-3", 2, "{}");
  Node("B:1", 4, "SN-4", -1, "{}");
  Node("B:1", 5, "SN-5", 9, "{}");
  // Running time spans from this start to the last report's end, 93794 - 10.5 = 93783.5 s, or 1d
  // 2h 3m; the long silence between the reports does not restart it.
  Report("SN-1", "B:1", "11111", -93'794, -93'790);
  Report("SN-1", "B:1", "11111", -20, -10.5);

  const std::optional<Json> detail = networkDetail(*pool_, clock_, "B:1", 0);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["netid"], "B:1");
  EXPECT_EQ((*detail)["title"], "one");
  EXPECT_EQ((*detail)["updated"], At(-10.5).substr(0, 19));
  EXPECT_EQ((*detail)["work_time"], "1d 2h 3m");
  EXPECT_EQ((*detail)["tree_cnt"], 3);
  EXPECT_EQ((*detail)["waif_cnt"], 2);
  EXPECT_EQ((*detail)["tree"][0]["children"][0]["children"][0]["serial"], "SN-3");
  EXPECT_EQ((*detail)["waif"].size(), 2u);
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison pins the sequence of the keys too.
  for (const auto& [k, v] : detail->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"netid", "title", "updated", "tree", "waif",
                                            "work_time", "tree_cnt", "waif_cnt"}));

  // The owner restricts the detail; 0 and below do not.
  EXPECT_TRUE(networkDetail(*pool_, clock_, "B:1", 5));
  EXPECT_TRUE(networkDetail(*pool_, clock_, "B:1", -3));
  EXPECT_FALSE(networkDetail(*pool_, clock_, "B:1", 6));
  // B:2 is stored only further down, so here it is an unknown network.
  EXPECT_FALSE(networkDetail(*pool_, clock_, "B:2", 0));
  EXPECT_FALSE(networkDetail(*pool_, clock_, " B:1", 0));

  // Without nodes and reports: [] rather than null, and "-".
  Net("B:2", 5, "empty");
  EXPECT_EQ(*networkDetail(*pool_, clock_, "B:2", 5), (Json{{"netid", "B:2"},
                                                            {"title", "empty"},
                                                            {"updated", "-"},
                                                            {"tree", Json::array()},
                                                            {"waif", Json::array()},
                                                            {"work_time", "-"},
                                                            {"tree_cnt", 0},
                                                            {"waif_cnt", 0}}));

  // Runs of one report, with the network's only node as its root.
  struct Case {
    std::string value;
    double created;  // seconds from now
    double updated;
    std::string want;
  };
  // Names start at B:11, clear of the networks stored above.
  int net = 10;
  // The span runs from created to updated, not to now: -249 to -10 is 239 s, "3m". A 0 in the
  // value gives "-", and so does a last report 180 s old, while one 179 s old still counts: 300 -
  // 179 = 121 s, "2m".
  for (const auto& [value, created, updated, want] : std::vector<Case>{{"111", -69, -10, "59s"},
                                                                       {"111", -249, -10, "3m"},
                                                                       {"111", -20, -20, "0s"},
                                                                       {"101", -60, -10, "-"},
                                                                       {"111", -300, -180, "-"},
                                                                       {"111", -300, -179, "2m"}}) {
    const std::string name = "B:" + std::to_string(++net);
    Net(name, 5, "");
    Report("SN-" + name, name, value, created, updated);
    EXPECT_EQ((*networkDetail(*pool_, clock_, name, 0))["work_time"], want) << name;
  }
}

// Seconds show only below a minute and are otherwise cut, not rounded: 239 gives "3m". From an
// hour up, smaller units stay even at 0, and days do not turn into months.
TEST(WorkTime, FromSecondsToTheLargestUnits) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m"},
      {239, "3m"},
      {3599, "59m"},
      {3600, "1h 0m"},
      {7504, "2h 5m"},
      {86399, "23h 59m"},
      {86400, "1d 0h 0m"},
      {93784, "1d 2h 3m"},
      {30 * 86400 + 7260, "30d 2h 1m"}};
  for (const auto& [s, want] : cases) EXPECT_EQ(WorkTime(std::chrono::seconds(s)), want) << s;
}

// Node 2 of B:1 has parent -1 and counts as dis_cnt, not off_cnt, so the three states add up to
// dev_cnt. An owner without networks gets zeros rather than nulls.
TEST_F(NetworkPagesTest, Summary) {
  Net("B:1", 5, "");
  Net("B:2", 6, "");
  Node("B:1", 1, "SN-1", 0, R"({"online":"1"})");
  Node("B:1", 2, "SN-2", -1, "{}");
  Node("B:2", 1, "SN-3", 0, R"({"online":"0"})");
  EXPECT_EQ(netSummary(*pool_, 0),
            (Json{{"proj_cnt", 2}, {"dev_cnt", 3}, {"on_cnt", 1}, {"off_cnt", 1}, {"dis_cnt", 1}}));
  EXPECT_EQ(netSummary(*pool_, 6)["dev_cnt"], 1);
  EXPECT_EQ(netSummary(*pool_, 9),
            (Json{{"proj_cnt", 0}, {"dev_cnt", 0}, {"on_cnt", 0}, {"off_cnt", 0}, {"dis_cnt", 0}}));
}

}  // namespace
}  // namespace hub
