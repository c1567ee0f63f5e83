// The telemetry janitor of the running service: its first passes fold a run of node-status
// reports, remove a repeated counter value and delete the rows whose level has expired; its
// merge pass loses no value that writers upsert meanwhile.
#include "harness.h"
#include "support/db/tabula_db.h"
#include "telemetry/rec.h"
#include "telemetry/row_writers.h"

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

// Many writers upsert few node_stats rows, each the second row of a node's run, over and over
// while the service's first merge pass folds the runs; another writer holds the row of its
// upsert meanwhile, which is the first that the fold would delete. Every value confirmed to a
// writer stays in its row until the writer replaces it, or is folded while it is the status
// of its run.
TEST_F(E2eJanitor, MergePassLosesNoValueThatWritersUpsertMeanwhile) {
  {
    const std::unique_ptr<Child> first = Start("first");
    WaitServing(*first);
  }
  // SN-A's run comes first (the lowest ids) for the holding writer; SN-Z's run, last and
  // untouched, tells when the pass is over.
  std::vector<std::string> serials;
  for (int n = 0; n < 48; ++n) serials.push_back("SN-B" + std::to_string(10 + n));
  std::vector<std::string> runs{"SN-A"};
  runs.insert(runs.end(), serials.begin(), serials.end());
  runs.push_back("SN-Z");
  db_->Exec(
      "INSERT INTO vantor.telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
      "created, updated) VALUES " +
      telemetry_test::RunRows(runs));
  const auto folded = [&] {
    return db_->Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn='SN-Z'") == "1";
  };

  support::DbAddress address = *address_;
  address.database = "vantor";
  const std::unique_ptr<tabula::DB> pool = support::OpenDb(address);
  tabula::Tx holding = pool->BeginTx();
  const telemetry::Rec held{
      std::string("held"), "SN-A", "ap", "node_stats", "A", telemetry_test::kWrittenSession, 1, -1};
  ASSERT_FALSE(held.Commit(holding));
  const std::string heldUp = telemetry_test::HeldUpStatements("'vantor'");
  telemetry_test::RowWriters writers(*pool, serials, 16);
  const std::unique_ptr<Child> service = Start("service");
  WaitServing(*service);
  // The pass has read the rows once it waits for the holding writer, or has ended.
  EXPECT_TRUE(Eventually([&] { return db_->Scalar(heldUp) != "0" || folded(); }));
  const int rounds = writers.Rounds();
  EXPECT_TRUE(Eventually([&] { return writers.Rounds() >= rounds + 2; }));
  writers.Stop();
  holding.Commit();
  EXPECT_TRUE(Eventually(folded));

  EXPECT_EQ(writers.Faults(), "");
  EXPECT_EQ(db_->Column("SELECT val_s FROM vantor.telemetry WHERE sn='SN-A' AND session='" +
                        std::string(telemetry_test::kWrittenSession) + "'"),
            std::vector<std::string>{"held"});
  EXPECT_TRUE(service->Alive());
}

}  // namespace
