/*
 * Feeds hand-written byte strings to the item splitter, the aprop decoder and the address
 * formatter, and compares the results as text. For aprop the order matters: Parse stores what the
 * items carry, Sessions derives the session texts from that state and a receipt time, and Export
 * needs both to build the records. Most tests are tables of cases, with the input bytes as the
 * failure message. Standard error reports are captured only where a short value is expected to be
 * logged.
 */
#include "telemetry/aprop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/helpers.h"
#include "telemetry/ipaddr.h"
#include "telemetry/tlv.h"

namespace telemetry {
namespace {

using telemetry_test::ByKey;
using telemetry_test::Hex;

// Receipt time given to both Sessions and Export; it returns as the "@1000" in session texts and
// as At in the records.
constexpr std::int64_t kT = 1000;

// Item list as "type:hexvalue" texts.
std::vector<std::string> Items(const std::vector<std::uint8_t>& data) {
  std::vector<std::string> out;
  for (const Item& item : tlv(data)) {
    // The type prints in decimal and the value in hex, so type 5 with no value bytes gives "5:".
    std::string s = std::to_string(item.type) + ":";
    for (const std::uint8_t b : item.value) {
      static constexpr char kHex[] = "0123456789abcdef";
      s += kHex[b >> 4];
      s += kHex[b & 0xf];
    }
    out.push_back(s);
  }
  return out;
}

// An item is a type byte, a length byte and that many value bytes. "01 04 2a 00 00" promises four
// bytes but has three, so it yields nothing, while complete items before a broken one are kept.
// Length 0 is a complete item.
TEST(TlvTest, EndsSilentlyAtATruncatedItemOrALoneByte) {
  const struct {
    const char* data;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"01", {}},
      {"01 04 2a 00 00", {}},
      {"05 00", {"5:"}},
      {"01 02 aa bb 07", {"1:aabb"}},
      {"01 01 aa 02 03 bb cc", {"1:aa"}},
      {"01 01 aa 00 00 03 00", {"1:aa", "0:", "3:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Items(Hex(c.data)), c.items) << c.data;
}

// Bytes in, records out: the property's "value level session scale".
TEST(ApropTest, DecodesItemsIntoRecords) {
  // Numbers are little-endian: 10 27 00 00 is 0x2710, or 10000. Surplus value bytes are ignored, a
  // later item replaces an earlier one, and a complete item with too few bytes is reported and
  // leaves the old value. node_stats is read in groups of three bytes: 02 00 01 puts digit 1 at
  // position 2 of eight, position 0 is skipped, and an incomplete last group is dropped.
  const struct {
    const char* data;
    const char* key;
    const char* want;  // nullptr: no record of that name
    bool logged;       // a short value was reported
  } cases[] = {
      {"01 04 2a 00 00 00", "net_id", "42 F  0", false},
      {"01 05 2a 00 00 00 ff", "net_id", "42 F  0", false},
      {"01 04 2a 00 00", "net_id", "0 F  0", false},
      {"01 04 2a 00 00 00 05", "net_id", "42 F  0", false},
      {"01 04 2a 00 00 00 01 04 2b 00 00 00", "net_id", "43 F  0", false},
      {"01 02 2a 00 10 04 05 00 00 00", "net_id", "0 F  0", true},
      {"01 02 2a 00 10 04 05 00 00 00", "boot_count", "5 B power:0 0", true},
      {"01 04 2a 00 00 00 01 02 2b 00", "net_id", "42 F  0", true},
      {"02 01 c8", "group_id", "200 F  0", false},
      {"16 01 01", "login_stat", "1 F  0", false},
      {"1a 08 ff ff ff ff ff ff ff ff", "rx_count", "18446744073709551615 E conn:0 0", false},
      {"1d 04 10 27 00 00", "lan_rate", "10000 G  0", false},
      {"14 04 c0 a8 01 02", "ip_address", "192.168.1.2 F  -1", false},
      {"14 00", "ip_address", "<nil> F  -1", false},
      {"01 04 2a 00 00 00", "ip_address", nullptr, false},
      {"1c 09 02 00 01 00 00 07 05 00 03", "node_stats", "-1--3--- A net:0@1000 -1", false},
      {"1c 05 02 00 01 08 00", "node_stats", "-1------ A net:0@1000 -1", false},
      {"1c 06 02 00 01 02 00 04", "node_stats", "-4------ A net:0@1000 -1", false},
      {"1c 03 00 00 05", "node_stats", nullptr, false},
      {"05 04 07 00 00 00 06 04 09 00 00 00 10 04 01 00 00 00", "boot_count", "1 B power:7 0",
       false},
      {"06 04 09 00 00 00 17 04 03 00 00 00", "app_uptime", "3 C boot:9 0", false},
      {"0b 04 01 00 00 00 20 01 05", "net_id", "0 F  0", false},
  };
  for (const auto& c : cases) {
    // Must exist before Parse runs to catch its reports; a new one per case keeps an earlier
    // case's report from counting.
    telemetry_test::Reports reports;
    aprop a;
    a.Parse(Hex(c.data));
    const auto recs = ByKey(a.Export("SN1", kT, a.Sessions(kT)));
    const auto it = recs.find(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(it, recs.end()) << c.data;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the iterator.
      ASSERT_NE(it, recs.end()) << c.data;
      EXPECT_EQ(it->second, c.want) << c.data;
    }
    // Compared with the flag in both directions, so an unexpected report of these fails too. The
    // messages give item types in decimal: 16 is type byte 10.
    EXPECT_EQ(reports->Contains("AP item 1: 2 value bytes, 4 needed") ||
                  reports->Contains("AP item 16: 2 value bytes, 4 needed"),
              c.logged)
        << c.data << ": " << reports->Text();
  }
}

// ip_address and node_stats are not in the list: they appear only when their items supply
// something, whereas these records are exported as zero.
TEST(ApropTest, EmptyReportGivesTheTwentyOneRecordsInOrder) {
  aprop a;
  a.Parse({});
  const Recs recs = a.Export("SN1", kT, a.Sessions(kT));
  const char* const want[][2] = {{"net_id", "F"},      {"group_id", "F"},   {"node_id", "F"},
                                 {"node_type", "F"},   {"boot_count", "B"}, {"crash_count", "B"},
                                 {"ram_usable", "B"},  {"cpu_usage", "B"},  {"login_count", "B"},
                                 {"login_stat", "F"},  {"app_reboot", "A"}, {"app_uptime", "C"},
                                 {"sys_reboot", "A"},  {"sys_uptime", "C"}, {"packet_loss", "E"},
                                 {"rpt_failure", "A"}, {"rx_count", "E"},   {"tx_count", "E"},
                                 {"lan_rate", "G"},    {"rf_up_rate", "F"}, {"rf_dn_rate", "F"}};
  // The loop indexes want by record number, so a differing size has to end the test here.
  ASSERT_EQ(recs.size(), std::size(want));
  const SessionMap sessions = a.Sessions(kT);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].Key, want[i][0]);
    EXPECT_EQ(recs[i].Level, want[i][1]);
    EXPECT_EQ(ValueText(recs[i].Val), "0");
    EXPECT_EQ(recs[i].Session, SessionOf(sessions, want[i][1]));
    EXPECT_EQ(recs[i].SN, "SN1");
    EXPECT_EQ(recs[i].Src, "ap");
    EXPECT_EQ(recs[i].At, kT);
    EXPECT_EQ(recs[i].Scale, 0);
  }
}

// Type 07 comes twice, with 5 and then 6, and both D and E use 6. A and D include the receipt
// time, so the same connection seen at another time changes D but not E.
TEST(ApropTest, SessionsUseTheLastIdentifiers) {
  aprop a;
  a.Parse(
      Hex("01 04 2a 00 00 00 07 04 05 00 00 00 07 04 06 00 00 00 05 04 03 00 00 00 "
          "06 04 04 00 00 00"));
  const SessionMap want = {{"A", "net:42@1000"},
                           {"B", "power:3"},
                           {"C", "boot:4"},
                           {"D", "conn:6@1000"},
                           {"E", "conn:6"}};
  EXPECT_EQ(a.Sessions(kT), want);
  // Levels without a session entry give an empty text.
  EXPECT_EQ(SessionOf(want, "F"), "");
  EXPECT_EQ(SessionOf(want, "G"), "");
}

// An empty value for a one-byte item throws, unlike a short four-byte value, which is only
// reported. A good item before it does not prevent that.
TEST(ApropTest, EmptyOneByteValueOrNodeAboveEightRaises) {
  for (const char* data : {"02 00", "04 00", "16 00", "01 04 2a 00 00 00 02 00"}) {
    aprop a;
    EXPECT_THROW(a.Parse(Hex(data)), gavel::Failure) << data;
  }
  aprop a;
  // Parse accepts position 9; only Export, which lays out the eight places, throws.
  a.Parse(Hex("1c 06 02 00 01 09 00 01"));
  EXPECT_THROW(a.Export("SN1", kT, a.Sessions(kT)), gavel::Failure);
}

// The longest run of zero groups becomes "::", the first one on a tie, and a single zero group
// stays: 1:0:0:2:0:0:0:3 gives 1:0:0:2::3. Sixteen bytes print dotted only behind the ::ffff
// prefix. Lengths other than 0, 4 and 16 give "?" and the raw hex.
TEST(IPTextTest, FollowsRfc5952WithTheDottedExceptions) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", "<nil>"},
      {"0a 00 00 01", "10.0.0.1"},
      {"20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", "2001:db8::1"},
      {"20 01 0d b8 00 00 00 00 00 01 00 00 00 00 00 01", "2001:db8::1:0:0:1"},
      {"20 01 0d b8 00 00 00 01 00 01 00 01 00 01 00 01", "2001:db8:0:1:1:1:1:1"},
      {"00 01 00 00 00 00 00 02 00 00 00 00 00 00 00 03", "1:0:0:2::3"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "::"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "::1"},
      {"00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "1::"},
      {"fe 80 00 00 00 00 00 00 02 1a 2b ff fe 3c 4d 5e", "fe80::21a:2bff:fe3c:4d5e"},
      {"20 01 0D B8 AB CD 00 12 00 00 00 00 00 00 00 00", "2001:db8:abcd:12::"},
      {"00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04", "1.2.3.4"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04", "::102:304"},
      {"00 00 00 00 00 00 00 00 00 00 00 ff 01 02 03 04", "::ff:102:304"},
      {"0a 0b 0c", "?0a0b0c"},
      {"01 02 03 04 05", "?0102030405"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPText(Hex(c.bytes)), c.text) << c.bytes;
}

}  // namespace
}  // namespace telemetry
