// The inspection browser's pieces over telemetry rows in the test schema: duration texts,
// averages, the property filter and the row conditions, node summaries, and the CSV file's
// headers and bytes under a lowered row limit.
#include "hub/inspect.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "hub/fixture.h"
#include "platform/clock/clock.h"
#include "platform/http/recorder.h"

namespace hub {
namespace {

// A whole number of seconds drops its fraction, and trailing zeros go too, so 1010 gives "1.01s".
// Once a larger unit appears, the smaller ones are written even at zero ("1m0s", "1h0m0s"). Hours
// are the largest unit: 90'000'000 ms stays "25h0m0s" and does not turn into a day.
TEST(DurationTextTest, Forms) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {{1, "1ms"},
                                                                   {250, "250ms"},
                                                                   {999, "999ms"},
                                                                   {1000, "1s"},
                                                                   {1500, "1.5s"},
                                                                   {1010, "1.01s"},
                                                                   {59'999, "59.999s"},
                                                                   {60'000, "1m0s"},
                                                                   {90'000, "1m30s"},
                                                                   {3'600'000, "1h0m0s"},
                                                                   {3'723'250, "1h2m3.25s"},
                                                                   {3'601'001, "1h0m1.001s"},
                                                                   {90'000'000, "25h0m0s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(durationText(ms), want) << ms;
}

// Names are trimmed and put in lower case, and the output keeps the order of the input. A bare
// per-user name such as snr becomes the eight names snr:0 to snr:7, while a name that already has
// a suffix passes through as it is, even for user 9. One blank item, also the one after a trailing
// comma, empties the whole result, and an empty result means no filter on properties.
TEST(PropFilterTest, PerUserNamesAndBlankItems) {
  const auto users = [](const std::string& name) {
    std::vector<std::string> out;
    for (int u = 0; u < 8; ++u) out.push_back(name + ":" + std::to_string(u));
    return out;
  };
  std::vector<std::string> bootAndSnr{"boot_count"};
  for (const std::string& n : users("snr")) bootAndSnr.push_back(n);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"RSSI", users("rssi")},
      {"rssi:9", {"rssi:9"}},
      {" Boot_Count ,snr", bootAndSnr},
      {"snr, ,rssi", {}},
      {"snr,", {}},
      {"rssi_min:3,ip_address", {"rssi_min:3", "ip_address"}},
  };
  for (const auto& [props, want] : cases) EXPECT_EQ(PropFilter(props), want) << props;
}

// Rows go into telemetry and are read back through tv, which supplies the single val column that
// telemetry keeps apart as val_s, val_n and scale. Tests here therefore cover that conversion as
// well.
class InspectTest : public testing::HubDbTest {
 protected:
  void SetUp() override { SetUpTables({"node", "telemetry", "tv"}); }

  // A telemetry row; times as local date-time texts.
  void Row(const std::string& sn, const std::string& prop, const std::string& valS,
           const std::string& valN, int scale, const std::string& created,
           const std::string& updated, const std::string& session = "s",
           const std::string& src = "ap") {
    // The arguments are pasted into the statement, so a text with an apostrophe would break it,
    // and valN stands unquoted and must be the text of a number. A scale of -1 goes with a value
    // held in val_s; otherwise the scale is the number of decimal places, so "-1" with scale 1
    // reads back as -0.1.
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
        "VALUES ('" +
        sn + "',0,'" + src + "','" + prop + "','" + valS + "'," + valN + "," +
        std::to_string(scale) + ",'A','" + session + "','" + created + "','" + updated + "')");
  }
  std::vector<metric> All() {
    // Ordering by prop gives the rows a fixed position. The letters at the start of the names in
    // the averages test rely on this to match its list of expected values by index.
    tabula::Rows rows = tabula::Query(
        *pool_, "SELECT sn,src,prop,val,session,created,updated FROM tv ORDER BY prop");
    return getData(rows);
  }
  std::int64_t Count(const Where& w) {
    std::int64_t n = 0;
    // The condition is appended directly, so w.sql has to bring its own leading space and the word
    // WHERE, or be empty.
    pool_->QueryRowValues({}, "SELECT COUNT(*) FROM tv" + w.sql, w.args).Scan(n);
    return n;
  }
};

// The average is the value divided by the elapsed seconds, rounded to a whole number with halves
// going away from zero: 5 over 2 s is 2.5 and gives "3", -5 gives "-3". A result that rounds to
// zero loses its sign, so -0.1 over 1 s gives "0". Both texts stay empty when no time has passed
// or the value is not a decimal number, which includes the word "nan".
TEST_F(InspectTest, ElapsedAndAverageOfDecimalValues) {
  const std::string t0 = "2024-06-24 10:00:00.000";
  Row("A", "a_num", "", "1000", 0, t0, "2024-06-24 10:00:10.000");
  Row("A", "b_ip", "10.0.0.1", "0", -1, t0, "2024-06-24 10:00:10.000");
  Row("A", "c_same", "", "5", 0, t0, t0);
  Row("A", "d_neg", "", "-5", 0, t0, "2024-06-24 10:00:02.000");
  Row("A", "e_half", "", "5", 0, t0, "2024-06-24 10:00:02.000");
  Row("A", "f_tenth", "", "-1", 1, t0, "2024-06-24 10:00:01.000");
  Row("A", "g_ms", "", "1", 0, t0, "2024-06-24 10:00:00.250");
  Row("A", "h_pair", "-31,-40", "0", -1, t0, "2024-06-24 10:00:05.000");
  Row("A", "i_word", "nan", "0", -1, t0, "2024-06-24 10:00:05.000");
  struct Want {
    std::string val, elapsed, average;
    std::int64_t ms;
  };
  const std::vector<Want> want = {
      {"1000", "10s", "100", 10'000}, {"10.0.0.1", "", "", 10'000}, {"5", "", "", 0},
      {"-5", "2s", "-3", 2'000},      {"5", "2s", "3", 2'000},      {"-0.1", "1s", "0", 1'000},
      {"1", "250ms", "4", 250},       {"-31,-40", "", "", 5'000},   {"nan", "", "", 5'000}};
  // tm counts years from 1900 and months from 0, so 124 and 5 mean June 2024. The conversion uses
  // local time because the rows hold local date-time texts.
  std::tm ten{};
  ten.tm_year = 124;
  ten.tm_mon = 5;
  ten.tm_mday = 24;
  ten.tm_hour = 10;
  const std::int64_t createdMs = platform::UnixMs(platform::FromLocalTm(ten));
  const std::vector<metric> got = All();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Val, want[i].val) << got[i].Prop;
    EXPECT_EQ(got[i].Elapsed, want[i].elapsed) << got[i].Prop;
    EXPECT_EQ(got[i].Average, want[i].average) << got[i].Prop;
    // The difference in time is kept even where the elapsed text is empty, as for the address and
    // the pair.
    EXPECT_EQ(got[i].Updated - got[i].Created, want[i].ms) << got[i].Prop;
    EXPECT_EQ(got[i].Created, createdMs) << got[i].Prop;
  }
}

// Each serial has five rows: one net_id, three rssi and one snr. Serials SN-1 and SN-2 report
// network 10023, which gives 10 rows for the network and 8 of them from mcu.
TEST_F(InspectTest, RowConditions) {
  const std::string t = "2024-06-24 10:00:00";
  Row("SN-1", "net_id", "", "10023", 0, t, t, "");
  Row("SN-2", "net_id", "", "10023", 0, t, t, "");
  Row("SN-3", "net_id", "", "999", 0, t, t, "");
  for (const char* sn : {"SN-1", "SN-2", "SN-3"}) {
    // Users 0 and 7 are the ends of the range a bare name stands for; 9 lies outside it, so the
    // "RSSI" case counts two rows for each of two serials and leaves rssi:9 out.
    for (int u : {0, 7, 9})
      Row(sn, "rssi:" + std::to_string(u), "-1,-2", "0", -1, t, t, "s", "mcu");
    Row(sn, "snr:1", "", "3", 0, t, t, "s", "mcu");
  }
  struct Case {
    std::string name, serial, netNo, src, props;
    std::int64_t count;
  };
  // A network is resolved to serials through the net_id rows. One that matches no serial must
  // select nothing rather than fall back to an unfiltered list, and a given serial takes
  // precedence over the network.
  const std::vector<Case> cases = {
      {"the network's serials", "", "10023", "", "", 10},
      {"a serial alone, whatever the network", "SN-3", "10023", "", "", 5},
      {"a network that no serial reports", "", "4", "", "", 0},
      {"source", "", "10023", "mcu", "", 8},
      {"a per-user name stands for users 0 to 7", "", "10023", "", "RSSI", 4},
      {"a full name for a higher user", "", "10023", "mcu", "rssi:9", 2},
      {"a blank item drops the filter", "", "10023", "mcu", "snr, ,rssi", 8},
      {"several names", "SN-1", "", "", "snr,net_id", 2},
  };
  for (const Case& c : cases) {
    const Where w = ListWhere(*pool_, c.serial, c.netNo, c.src, PropFilter(c.props));
    EXPECT_EQ(Count(w), c.count) << c.name << ": " << w.sql;
  }
}

TEST_F(InspectTest, NodeSummaryFromProperties) {
  // props is inserted as raw SQL, so callers include the quotes themselves; this is what lets
  // N-NULL store a real NULL. The static counter gives each node its own number within the one
  // network.
  const auto node = [this](const std::string& serial, const std::string& props) {
    static int no = 0;
    db().Exec("INSERT INTO node (network,node_no,serial,props,created,updated) VALUES ('B:1'," +
              std::to_string(++no) + ",'" + serial + "'," + props + ",1,1)");
  };
  node("N-ROOT", R"('{"app_ver":"1.2.3","board_sn":"B7","mcu_ver":"4.5.6","node_name":"甲",)"
                 R"("online":"1","sys_ver":"9","node_type":"0"}')");
  // Values count only when they are JSON texts. The number 0 for node_type is not the text "0", so
  // this node is a sub_node, and its numeric online comes back empty.
  node("N-NUM", R"('{"node_type":0,"online":1,"node_name":"乙"}')");
  node("N-BAD", "'[1,2]'");
  node("N-NULL", "NULL");
  using Info = std::map<std::string, std::string>;
  EXPECT_EQ(getNodeInfo(*pool_, "N-ROOT"), (Info{{"app_ver", "1.2.3"},
                                                 {"board_sn", "B7"},
                                                 {"mcu_ver", "4.5.6"},
                                                 {"node_name", "甲"},
                                                 {"node_type", "root_node"},
                                                 {"online", "1"},
                                                 {"sys_ver", "9"}}));
  EXPECT_EQ(getNodeInfo(*pool_, "N-NUM"), (Info{{"app_ver", ""},
                                                {"board_sn", ""},
                                                {"mcu_ver", ""},
                                                {"node_name", "乙"},
                                                {"node_type", "sub_node"},
                                                {"online", ""},
                                                {"sys_ver", ""}}));
  // Props that are valid JSON but not an object still give a full summary, with blank texts and
  // the type sub_node.
  EXPECT_EQ(getNodeInfo(*pool_, "N-BAD"), (Info{{"app_ver", ""},
                                                {"board_sn", ""},
                                                {"mcu_ver", ""},
                                                {"node_name", ""},
                                                {"node_type", "sub_node"},
                                                {"online", ""},
                                                {"sys_ver", ""}}));
  // A serial without a row is an ordinary empty answer, whereas a row whose props are NULL raises.
  EXPECT_EQ(getNodeInfo(*pool_, "N-NONE"), std::nullopt);
  EXPECT_THROW(getNodeInfo(*pool_, "N-NULL"), gavel::Failure);
}

// Two orders are at work: the row limit keeps the rows updated last, and those are then written by
// creation time. The creation and update times below are deliberately out of step so that the two
// cannot be confused.
TEST_F(InspectTest, CsvHoldsTheNewestRowsInOrderOfCreation) {
  // created, updated (seconds past 10:00), value, session
  Row("SN-1", "p5", "oldest", "0", -1, "2024-06-24 10:00:00", "2024-06-24 10:00:05");
  Row("SN-1", "p1", "", "1000", 0, "2024-06-24 10:00:05", "2024-06-24 10:00:10");
  Row("SN-1", "p2", "-31,-40", "0", -1, "2024-06-24 10:00:01", "2024-06-24 10:00:20");
  Row("SN-1", "p3", "say \"hi\"", "0", -1, "2024-06-24 10:00:03", "2024-06-24 10:00:30", " lead");
  Row("SN-1", "p4", "one\ntwo", "0", -1, "2024-06-24 10:00:02", "2024-06-24 10:00:40");
  Row("SN-2", "p6", "other", "0", -1, "2024-06-24 10:00:00", "2024-06-24 10:00:50");
  // SN-2's row has the latest update of them all, so it would take a place under the limit if the
  // condition were not applied.
  const Where where{" WHERE sn=?", {std::string("SN-1")}};
  const std::string head = "sn,src,prop,val,session,created,updated,elapsed,average\r\n";
  // The default tail is the comma between two empty fields, elapsed and average, as for values
  // that are not numbers.
  const auto line = [](const std::string& prop, const std::string& val, const std::string& session,
                       int created, int updated, const std::string& tail = ",") {
    const auto at = [](int s) {
      return "2024-06-24 10:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s);
    };
    return "SN-1,ap," + prop + "," + val + "," + session + "," + at(created) + "," + at(updated) +
           "," + tail + "\r\n";
  };
  const std::string p1 = line("p1", "1000", "s", 5, 10, "5s,200");
  // The comma makes the field quoted, and an apostrophe is put before the leading minus, which
  // keeps a spreadsheet from reading the text as a formula.
  const std::string p2 = line("p2", "\"'-31,-40\"", "s", 1, 20);
  // Quotes inside a field are doubled, and a leading space is enough to have the session quoted.
  const std::string p3 = line("p3", "\"say \"\"hi\"\"\"", "\" lead\"", 3, 30);
  // The bare line feed in the stored value is written as CR LF inside the quoted field, the same
  // ending the records have.
  const std::string p4 = line("p4", "\"one\r\ntwo\"", "s", 2, 40);
  const std::string p5 = line("p5", "oldest", "s", 0, 5);

  platform::http::Recorder three;
  // With a limit of 3, the latest updates are p4 (:40), p3 (:30) and p2 (:20). By creation they
  // are p2 (:01), p4 (:02) and p3 (:03), which is the order expected in the body.
  WriteCsv(*pool_, where, "10023", three, 3);
  EXPECT_EQ(three.Code(), 200);
  EXPECT_EQ(three.SentHeaders().Get("Content-Type"), "text/csv");
  EXPECT_EQ(three.SentHeaders().Get("Content-Disposition"), "attachment; filename=\"10023.csv\"");
  EXPECT_EQ(three.Body(), head + p2 + p4 + p3);

  platform::http::Recorder all;
  WriteCsv(*pool_, where, "a\r\nb\"c\\d", all);
  // Each carriage return, line feed, quote and backslash in the name becomes an underscore, since
  // a line break would split the header and a quote would end the file name early.
  EXPECT_EQ(all.SentHeaders().Get("Content-Disposition"), "attachment; filename=\"a__b_c_d.csv\"");
  EXPECT_EQ(all.Body(), head + p5 + p2 + p4 + p3 + p1);

  platform::http::Recorder none;
  // Without matching rows the file still has its heading line.
  WriteCsv(*pool_, {" WHERE sn=?", {std::string("SN-9")}}, "1", none);
  EXPECT_EQ(none.Body(), head);
}

}  // namespace
}  // namespace hub
