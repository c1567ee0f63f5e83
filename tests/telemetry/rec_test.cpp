#include "telemetry/rec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/db/tabula_db.h"
#include "telemetry/aprop.h"
#include "telemetry/helpers.h"
#include "telemetry/mprop.h"

namespace telemetry {
namespace {

using telemetry_test::Hex;

class CommitTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    telemetry_test::CreateTelemetryTables(db());
    pool_ = support::OpenDb(address());
  }

  static Rec Number(Value v, std::string key = "net_id") {
    return Rec{std::move(v), "SN1", "ap", std::move(key), "F", "", 100, 0};
  }

  // "val_s|val_n|scale|level|at" of the row of (prop, sn, session, src), or "" when none.
  std::string Row(std::string_view prop, std::string_view sn = "SN1", std::string_view session = "",
                  std::string_view src = "ap") {
    const auto rows = db().Query(
        "SELECT CONCAT_WS('|', val_s, val_n, scale, level, at) FROM telemetry WHERE prop='" +
        std::string(prop) + "' AND sn='" + std::string(sn) + "' AND session='" +
        std::string(session) + "' AND src='" + std::string(src) + "'");
    return rows.empty() ? "" : *rows[0][0];
  }

  std::string Count() { return *db().Scalar("SELECT COUNT(*) FROM telemetry"); }

  std::unique_ptr<tabula::DB> pool_;
};

// Values, texts and scales as the rows and the view show them.
TEST_F(CommitTest, WritesValueTextsByScale) {
  const struct {
    Rec rec;
    const char* row;
    const char* tv;
  } cases[] = {
      {Number(std::uint8_t{200}, "group_id"), "|200|0|F|100", "200"},
      {Number(std::uint8_t{48}, "login_stat"), "|48|0|F|100", "48"},
      {Number(std::int8_t{-5}, "snr:1"), "|-5|0|F|100", "-5"},
      {Number(std::uint64_t{999999999999999999}, "rx_count"), "|999999999999999999|0|F|100",
       nullptr},
      {Rec{IP{{10, 0, 0, 1}}, "SN1", "ap", "ip_address", "F", "", 100, -1}, "10.0.0.1|0|-1|F|100",
       "10.0.0.1"},
      {Rec{std::string("-1--3---"), "SN1", "ap", "node_stats", "A", "", 100, -1},
       "-1--3---|0|-1|A|100", "-1--3---"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.rec.Commit(*pool_)) << c.rec.Key;
    EXPECT_EQ(Row(c.rec.Key), c.row) << c.rec.Key;
    // (The view divides by a double power of ten, so 18 digits come back rounded.)
    if (c.tv) {
      EXPECT_EQ(db().Scalar("SELECT val FROM tv WHERE prop='" + c.rec.Key + "'"), c.tv)
          << c.rec.Key;
    }
  }
}

// A later value of one identity replaces the row in place; the identity ignores letter case.
TEST_F(CommitTest, UpsertsInPlaceUnderACaseInsensitiveIdentity) {
  ASSERT_FALSE(Number(std::uint32_t{5}).Commit(*pool_));
  db().Exec("UPDATE telemetry SET created='2020-01-01', updated='2020-01-01'");
  Rec next = Number(std::uint32_t{6});
  next.SN = "sn1";
  next.At = 101;
  next.Level = "A";
  ASSERT_FALSE(next.Commit(*pool_));
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(Row("NET_ID"), "|6|0|A|101");
  EXPECT_EQ(db().Scalar("SELECT CONCAT(sn, ' ', created > '2020-01-02', ' ', "
                        "updated > '2020-01-02') FROM telemetry"),
            "SN1 0 1");

  // An upsert that changes nothing leaves updated alone.
  db().Exec("UPDATE telemetry SET updated='2020-01-01'");
  ASSERT_FALSE(next.Commit(*pool_));
  EXPECT_EQ(db().Scalar("SELECT updated > '2020-01-02' FROM telemetry"), "0");

  // A new session text adds a row.
  next.Session = "power:2";
  ASSERT_FALSE(next.Commit(*pool_));
  EXPECT_EQ(Count(), "2");
}

// What the columns refuse comes back as the error, unreported, and rolls the batch back.
TEST_F(CommitTest, RefusedRecordReturnsTheErrorAndRollsTheBatchBack) {
  Rec long_sn = Number(std::uint8_t{1});
  long_sn.SN = std::string(129, 'x');
  const struct {
    const char* name;
    Rec rec;
  } cases[] = {
      {"20 digits", Number(std::uint64_t{18446744073709551615u}, "tx_count")},
      {"19 digits", Number(std::int64_t{-1000000000000000000}, "tx_count")},
      {"not a number", Number(std::string("abc"))},
      {"serial of 129", long_sn},
  };
  const auto one_by_one = [](tabula::Operator& op, const Recs& recs) -> gavel::Error {
    for (const Rec& r : recs)
      if (gavel::Error err = r.Commit(op)) return err;
    return {};
  };
  for (const auto& commit :
       std::vector<std::function<gavel::Error(tabula::Operator&, const Recs&)>>{
           [](tabula::Operator&op, const Recs&recs) { return Commit(op, recs); }, one_by_one}) {
    for (const auto& c : cases) {
      telemetry_test::Reports reports;
      gavel::Error err;
      EXPECT_THROW(tabula::Begin(*pool_,
                                 [&](tabula::Tx& tx) {
                                   gavel::Assert(!Number(std::uint32_t{1}, "ok").Commit(tx));
                                   err = commit(tx, Recs{Number(std::uint32_t{2}, "ok2"), c.rec,
                                                         Number(std::uint32_t{3}, "never")});
                                   gavel::Assert(err);
                                 }),
                   gavel::Failure)
          << c.name;
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(reports->Text(), "") << c.name;
      EXPECT_EQ(Count(), "0") << c.name;
    }
  }
}

// The multi-row form leaves the table as one upsert per record does, also across its
// statement boundaries and for identities repeated within a batch.
TEST_F(CommitTest, RowsLeaveWhatSingleUpsertsLeave) {
  Recs batch;
  for (std::uint32_t i = 0; i < 300; ++i) {
    Rec r = Number(i, "k" + std::to_string(i % 97));
    r.Session = i % 3 == 0 ? "" : "conn:" + std::to_string(i % 5);
    r.Level = std::string(1, static_cast<char>('A' + i % 7));
    r.At = 100 + i;
    if (i % 11 == 0) {
      r.Val = std::string("t") + std::to_string(i);
      r.Scale = -1;
    }
    batch.push_back(std::move(r));
  }
  const auto table = [&] {
    std::string out;
    for (const auto& row : db().Query("SELECT CONCAT_WS('|', prop, sn, session, src, val_s, "
                                      "val_n, scale, level, at) FROM telemetry ORDER BY 1"))
      out += *row[0] + "\n";
    return out;
  };
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{300}}) {
    const Recs part(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Rec& r : part) ASSERT_FALSE(r.Commit(*pool_));
    const std::string single = table();
    db().Exec("DELETE FROM telemetry");
    ASSERT_FALSE(Commit(*pool_, part));
    EXPECT_EQ(table(), single) << n;
    db().Exec("DELETE FROM telemetry");
  }
}

// A list goes in statements of many rows: a later record of one identity, in the same
// statement or a later one, updates the row the earlier one wrote.
TEST_F(CommitTest, ListKeepsItsOrderAcrossStatements) {
  Recs recs;
  for (std::uint32_t i = 0; i < 70; ++i) recs.push_back(Number(i, "k" + std::to_string(i)));
  recs[2] = Number(std::uint32_t{100}, "K0");        // the same statement as k0
  recs.push_back(Number(std::uint32_t{200}, "k1"));  // a later statement than k1
  ASSERT_FALSE(Commit(*pool_, recs));
  EXPECT_EQ(Count(), "69");
  EXPECT_EQ(Row("k0"), "|100|0|F|100");
  EXPECT_EQ(Row("k1"), "|200|0|F|100");
  EXPECT_EQ(Row("k69"), "|69|0|F|100");
}

// One AP and MCU report through Commit: the session texts decide which rows repeat.
TEST_F(CommitTest, ReportsKeepHistoryByLevel) {
  const auto store = [&](std::string_view ap, std::int64_t t) {
    aprop a;
    a.Parse(Hex(ap));
    const SessionMap sessions = a.Sessions(t);
    Recs recs = a.Export("SN1", t, sessions);
    const Recs mcu = ParseMP(Hex("11 0a 10 00 00 00 20 00 00 00 05 00")).Export("SN1", t, sessions);
    recs.insert(recs.end(), mcu.begin(), mcu.end());
    tabula::Begin(*pool_, [&](tabula::Tx& tx) { gavel::Assert(Commit(tx, recs)); });
  };
  store("01 04 05 00 00 00 05 04 07 00 00 00 10 04 01 00 00 00", 1000);
  EXPECT_EQ(Count(), "28");
  store("01 04 06 00 00 00 05 04 07 00 00 00 10 04 02 00 00 00", 1001);
  // Same power id: level B in place; new second: new A and D rows; F in place.
  EXPECT_EQ(Row("boot_count", "SN1", "power:7"), "|2|0|B|1001");
  EXPECT_EQ(Row("net_id"), "|6|0|F|1001");
  EXPECT_EQ(Row("heap_min", "SN1", "power:7", "mcu"), "|5|0|B|1001");
  EXPECT_EQ(*db().Scalar("SELECT COUNT(*) FROM telemetry WHERE level IN ('A')"), "6");
  store("05 04 08 00 00 00", 1001);
  EXPECT_EQ(Row("boot_count", "SN1", "power:8"), "|0|0|B|1001");
  EXPECT_EQ(Row("boot_count", "SN1", "power:7"), "|2|0|B|1001");
}

}  // namespace
}  // namespace telemetry
