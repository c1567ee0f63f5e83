// Disconnect counts on the real server: the interruptions of the boot rows, the day
// splitting across local and UTC dates, the two commits, recounts that replace, the window
// of a recount, the version look-up against a stand-in of the central service, and the
// clean-up.
#include "stats/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atrium/client.h"
#include "platform/clock/clock.h"
#include "stats/fixture.h"
#include "support/standin/standin.h"

namespace stats {
namespace {

using Boots = std::vector<std::pair<std::string, std::string>>;  // created, updated

class StatusTest : public testing::StatsDbTest {
 protected:
  void SetUp() override {
    StatsDbTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to check for it
    // before going on.
    if (IsSkipped()) return;
    standin::ServeCentral(central_, {{}, {{"app:1.2.0,mcu:3.4.0", "V3.4-M"}}});
  }

  MasterVersion Central() {
    // The look-up captures this, so it must not outlive the fixture.
    return [this](std::string_view mcu, std::string_view app) {
      return client_.GetMasertVer(mcu, app);
    };
  }
  void AddBoots(const std::string& serial, const Boots& boots) {
    for (const auto& [created, updated] : boots) {
      // The counter runs on across calls, so a second batch in one test gets new sessions: after
      // three rows the next is boot:4. An empty updated is stored as created, a boot that reported
      // once.
      AddTelemetry(serial, "sys_uptime", "1", "boot:" + std::to_string(++boots_), created, updated);
    }
  }
  void Recount(const std::string& serial = "SN1") { apDisconnectCount(*pool_, serial, Central()); }
  // "prop date val" of the serial's rows, by id.
  std::vector<std::string> Counts(const std::string& serial = "SN1") {
    // Ordering by id shows the order of writing, which the expectations rely on.
    return db().Column("SELECT CONCAT_WS(' ', prop, stats_date, val) FROM stats_status WHERE sn='" +
                       serial + "' ORDER BY id");
  }

  int boots_ = 0;
  // Must stay declared before client_, whose initialiser reads its address.
  standin::Server central_;
  atrium::Client client_{atrium::Settings{central_.BaseURL(), "00stats"}};
};

TEST_F(StatusTest, GapsCountByKindAndDay) {
  struct Case {
    const char* name;
    // POSIX zone text, where the sign is reversed: CST-8 is eight hours ahead of UTC and EST5 five
    // hours behind.
    const char* zone;
    Boots boots;
    std::vector<std::string> want;
  };
  // A gap runs from one boot row's updated to the next one's created, and UTC midnights split it.
  // In the EST5 case the last report, 22:00 on 20 May, is 03:00 UTC on 21 May. The midnight
  // opening 21 May UTC is 19:00 local on 20 May, already past, so it gives a short count; the next
  // one, 19:00 local on 21 May, lies 21 hours after the report and gives a long count.
  const std::vector<Case> cases = {
      {"no boot rows", "CST-8", {}, {}},
      {"a single boot", "CST-8", {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}}, {}},
      {"back after a minute: short, on the local date of the return",
       "CST-8",
       {{"2025-05-20 06:00:00", "2025-05-20 07:00:00"}, {"2025-05-20 07:01:00.000", ""}},
       {"ap_down_below_90 2025-05-20 1"}},
      {"back after 89.999 s",
       "CST-8",
       {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-20 10:01:29.999", ""}},
       {"ap_down_below_90 2025-05-20 1"}},
      {"back after five minutes: long, on the day after the local date",
       "CST-8",
       {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-20 10:05:00", ""}},
       {"ap_down_over_90 2025-05-21 1"}},
      {"the UTC midnight a minute after the last report",
       "UTC0",
       {{"2025-05-20 20:00:00", "2025-05-20 23:59:00"}, {"2025-05-21 00:30:00", ""}},
       {"ap_down_below_90 2025-05-21 1"}},
      {"three days away: one long count per UTC midnight",
       "UTC0",
       {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-23 10:00:00", ""}},
       {"ap_down_over_90 2025-05-21 1", "ap_down_over_90 2025-05-22 1",
        "ap_down_over_90 2025-05-23 1"}},
      {"back before the first UTC midnight, which still counts",
       "CST-8",
       {{"2025-05-20 20:00:00", "2025-05-20 23:00:00"}, {"2025-05-21 07:00:00", ""}},
       {"ap_down_over_90 2025-05-21 1"}},
      {"west of UTC the first midnight can precede the last report",
       "EST5",
       {{"2025-05-20 20:00:00", "2025-05-20 22:00:00"}, {"2025-05-21 20:00:00", ""}},
       {"ap_down_below_90 2025-05-21 1", "ap_down_over_90 2025-05-22 1"}},
      {"two gaps of one kind and day add up; short ones are written first",
       "CST-8",
       {{"2025-05-20 08:00:00", "2025-05-20 09:00:00"},
        {"2025-05-20 09:10:00", "2025-05-20 09:30:00"},
        {"2025-05-20 09:30:30", "2025-05-20 10:00:00"},
        {"2025-05-20 10:20:00", "2025-05-20 11:00:00"}},
       {"ap_down_below_90 2025-05-20 1", "ap_down_over_90 2025-05-21 2"}},
  };
  // One node serves all cases; without it a recount stores nothing.
  AddNode("SN1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zone_.Use(c.zone);
    db().Exec("DELETE FROM telemetry");
    // Left-over counts would move the next recount's window: the three-day case ends with a row of
    // 23 May, which would hide the following case's boots of 20 and 21 May.
    db().Exec("DELETE FROM stats_status");
    AddBoots("SN1", c.boots);
    Recount();
    EXPECT_EQ(Counts(), c.want);
  }
  EXPECT_TRUE(log_->Texts().empty()) << log_->Text();
}

TEST_F(StatusTest, RowsCarryTheNodeAndItsMasterVersion) {
  struct Case {
    const char* name;
    const char* props;
    const char* want;   // "netid nodeid ver"
    const char* asked;  // the "vers" of the one look-up, null for none
  };
  const std::vector<Case> cases = {
      {"both versions", R"({"mcu_ver":"3.4.0","app_ver":"1.2.0"})", "B:9 3 V3.4-M",
       "app:1.2.0,mcu:3.4.0"},
      {"a pair the central service does not know", R"({"mcu_ver":"3.4.0","app_ver":"9"})",
       "B:9 3 -", "app:9,mcu:3.4.0"},
      {"no app version", R"({"mcu_ver":"3.4.0"})", "B:9 3 -", nullptr},
      {"no props", "{}", "B:9 3 -", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().Exec("DELETE FROM node");
    db().Exec("DELETE FROM telemetry");
    db().Exec("DELETE FROM stats_status");
    // Forgets the previous case's requests, so that the number checked below belongs to this case
    // alone.
    central_.ClearRequests();
    AddNode("SN1", c.props, "B:9", 3);
    // One gap of 30 s, so exactly one row is written and one version is needed.
    AddBoots("SN1", {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-20 10:00:30", ""}});
    Recount();
    EXPECT_EQ(db().Column("SELECT CONCAT_WS(' ', netid, nodeid, ver) FROM stats_status"),
              std::vector<std::string>{c.want});
    const std::vector<standin::Recorded> asked = central_.Requests();
    // Asserts rather than expects, because asked[0] below needs an element.
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked[0].Query()["vers"], std::vector<std::string>{c.asked});
    }
  }
}

TEST_F(StatusTest, FailuresEndTheRecountQuietly) {
  // The gap of 30 minutes would count as long if the serial had a node.
  AddBoots("SN-NONE",
           {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-20 10:30:00", ""}});
  Recount("SN-NONE");
  EXPECT_TRUE(Counts("SN-NONE").empty());

  // Both versions are needed here, since with one missing the central service is not asked and
  // could not fail.
  AddNode("SN1", R"({"mcu_ver":"3.4.0","app_ver":"1.2.0"})");
  AddBoots("SN1", {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"}, {"2025-05-20 10:30:00", ""}});
  // An error answer leaves no rows at all, unlike an unknown pair, which is stored with "-".
  central_.Route("GET", "/api/fwver", standin::Envelope(503, nullptr, "central busy"));
  Recount();
  EXPECT_TRUE(Counts().empty());
  EXPECT_TRUE(log_->Contains("central busy")) << log_->Text();
}

// A recount replaces what it produces, and reads only the boot rows from the date of the
// node's newest stored row on.
TEST_F(StatusTest, RecountsReplaceFromTheirWindow) {
  AddNode("SN1");
  AddBoots("SN1", {{"2025-05-20 09:00:00", "2025-05-20 10:00:00"},
                   {"2025-05-20 10:00:30", "2025-05-20 11:00:00"},
                   {"2025-05-20 11:10:00", "2025-05-20 12:00:00"}});
  Recount();
  // By now the newest row is dated 21 May, while the boots were all updated on 20 May, so this
  // recount finds nothing to read and must leave the rows alone.
  Recount();
  const std::vector<std::string> first = {"ap_down_below_90 2025-05-20 1",
                                          "ap_down_over_90 2025-05-21 1"};
  EXPECT_EQ(Counts(), first);

  // The newest row is dated 21 May: the boots updated before it are no longer read, and the
  // count of 20 May stays as stored.
  db().Exec("UPDATE stats_status SET val=7");
  // Gaps of 10 s and 20 s make the short count of 2. The 21 hours since 12:00 on 20 May add
  // nothing, because the boot row before them is outside the window; otherwise the long count of
  // 21 May would not stay 7.
  AddBoots("SN1", {{"2025-05-21 09:00:00", "2025-05-21 10:00:00"},
                   {"2025-05-21 10:00:10", "2025-05-21 11:00:00"},
                   {"2025-05-21 11:00:20", ""}});
  Recount();
  EXPECT_EQ(Counts(), (std::vector<std::string>{"ap_down_below_90 2025-05-20 7",
                                                "ap_down_over_90 2025-05-21 7",
                                                "ap_down_below_90 2025-05-21 2"}));
}

TEST_F(StatusTest, CleanUpDropsCountsOlderThanNinetyDays) {
  // The rows lie on both sides of the limit, and the last one, far older but of another prop, must
  // survive.
  db().Exec(
      "INSERT INTO stats_status (netid, nodeid, sn, ver, prop, val, stats_date) VALUES "
      "('B:7', 1, 'SN1', '-', 'ap_down_below_90', 1, '2025-05-21'),"
      "('B:7', 1, 'SN1', '-', 'ap_down_over_90', 1, '2025-05-21'),"
      "('B:7', 1, 'SN1', '-', 'ap_down_below_90', 1, '2025-05-22'),"
      "('B:7', 1, 'SN1', '-', 'ap_down_over_90', 1, '2025-05-22'),"
      "('B:7', 1, 'SN1', '-', 'ap_discon_90_up', 1, '2024-01-01')");
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 7;  // August
  tm.tm_mday = 20;
  // Half past midnight local time is still 19 August in UTC. Ninety days before the local 20
  // August is 22 May, the oldest date kept; counted from the UTC date it would be 21 May.
  tm.tm_hour = 0;
  tm.tm_min = 30;
  const platform::TestClock clock(platform::FromLocalTm(tm));
  clearApDisconnectCount(*pool_, clock);
  EXPECT_EQ(db().Column("SELECT CONCAT_WS(' ', prop, stats_date) FROM stats_status ORDER BY id"),
            (std::vector<std::string>{"ap_down_below_90 2025-05-22", "ap_down_over_90 2025-05-22",
                                      "ap_discon_90_up 2024-01-01"}));

  // With the table gone the clean-up's statement fails, which must end up in the log and not as an
  // exception. This comes last because nothing can read the counts afterwards.
  db().Exec("DROP TABLE stats_status");
  clearApDisconnectCount(*pool_, clock);
  EXPECT_TRUE(log_->Contains("stats_status")) << log_->Text();
}

}  // namespace
}  // namespace stats
