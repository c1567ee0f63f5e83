// The telemetry janitor of the running service: its first passes fold a run of node-status
// reports, remove a repeated counter value and delete the rows whose level has expired.
#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class E2eJanitor : public E2eService {
 protected:
  std::vector<std::string> Rows(const std::string& where) {
    return db_->Column("SELECT CONCAT_WS(' ', val_s, val_n, updated) FROM vantor.telemetry WHERE " +
                       where + " ORDER BY created");
  }
};

// The passes come 1 s (merging), 3 s (duplicates) and, through the test seam in place of a
// minute, 2 s (expiry) after the start.
TEST_F(E2eJanitor, FirstPassesCompactTheTable) {
  // A first start creates the tables; the rows go in while no service runs.
  {
    const std::unique_ptr<Child> first = Start("first");
    WaitServing(*first);
  }
  const auto row = [](const std::string& sn, const std::string& prop, const std::string& val_s,
                      int val_n, const std::string& level, const std::string& session,
                      const std::string& ago) {
    return "('" + sn + "',0,'ap','" + prop + "','" + val_s + "'," + std::to_string(val_n) + "," +
           (val_s.empty() ? "0" : "-1") + ",'" + level + "','" + session + "',NOW(3) - INTERVAL " +
           ago + ",NOW(3) - INTERVAL " + ago + ")";
  };
  db_->Exec(
      "INSERT INTO vantor.telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
      "created, updated) VALUES " +
      row("SN-M", "node_stats", "1-------", 0, "A", "net:7@1", "300.5 SECOND") + "," +
      row("SN-M", "node_stats", "1-------", 0, "A", "net:7@2", "240.5 SECOND") + "," +
      row("SN-M", "node_stats", "12------", 0, "A", "net:7@3", "180.5 SECOND") + "," +
      row("SN-D", "app_reboot", "", 5, "A", "net:7@1", "30 SECOND") + "," +
      row("SN-D", "app_reboot", "", 5, "A", "net:7@2", "20 SECOND") + "," +
      row("SN-D", "app_reboot", "", 6, "A", "net:7@3", "10 SECOND") + "," +
      row("SN-X", "boot_count", "", 1, "D", "conn:1@1", "2 MONTH") + "," +
      row("SN-X", "net_id", "", 7, "F", "", "5 YEAR"));
  const std::vector<std::string> before = Rows("sn='SN-M'");
  ASSERT_EQ(before.size(), 3u);
  // "1------- 0 <updated of the second report, cut to the second>".
  const std::string extended = before[1].substr(0, before[1].size() - 4) + ".000";

  ::setenv("VANTOR_TEST_EXPIRY_WAIT_MS", "2000", 1);
  const std::unique_ptr<Child> service = Start("service");
  ::unsetenv("VANTOR_TEST_EXPIRY_WAIT_MS");
  WaitServing(*service);
  EXPECT_TRUE(Eventually([&] { return Rows("sn='SN-M'").size() == 2; }));
  EXPECT_EQ(Rows("sn='SN-M'"), (std::vector<std::string>{extended, before[2]}));

  EXPECT_TRUE(Eventually([&] { return Rows("sn='SN-D'").size() == 2; }));
  EXPECT_EQ(db_->Column("SELECT val_n FROM vantor.telemetry WHERE sn='SN-D' ORDER BY created"),
            (std::vector<std::string>{"5", "6"}));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_.path() / "logs" / "log")
               .find("removed 1 duplicates for 'ap:app_reboot'") != std::string::npos;
  }));

  EXPECT_TRUE(Eventually([&] { return Rows("prop='boot_count'").empty(); }));
  EXPECT_EQ(Rows("prop='net_id'").size(), 1u);
  EXPECT_TRUE(service->Alive());
}

}  // namespace
