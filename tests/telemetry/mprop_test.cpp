/*
 * Checks how report bytes become records and how some frames are kept in a YAML file. Small
 * builders assemble type-length-value frames, ParseMP turns them into an mprop, and the tests then
 * look at the records from Export or at the file SaveRaw appends to. A frame that fails to decode
 * must empty the whole result, so the failure cases put good frames ahead of bad ones. The file
 * tests share a fixture that pins the time zone and gives each test its own directory, which must
 * not exist when the test starts.
 */
#include "telemetry/mprop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/helpers.h"

namespace telemetry {
namespace {

using telemetry_test::ByKey;
using telemetry_test::Hex;

using Bytes = std::vector<std::uint8_t>;

// One TLV item.
Bytes Frame(std::uint8_t type, const Bytes& value) {
  Bytes out;
  out.reserve(2 + value.size());
  out.push_back(type);
  // The length field is a single byte, so a value longer than 255 bytes would wrap and no longer
  // match the bytes after it. The longest value built here is the 206 bytes of Signaling().
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Concatenates in argument order, which the tests depend on: a later frame of the same type
// replaces an earlier one, and a bad frame must undo the good ones before it. Parts need not be
// frames; the 169-byte case joins one stray zero byte to a 168-byte value.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tables fill this by position, as in {3, 20, 8, 1, 9, -71, -60}, so reordering the fields
// would silently change what those cases mean. Fields left out keep their defaults, and the minima
// then hold 127, the top of their range.
struct User {
  std::uint8_t id = 0;
  std::int8_t snr = 0;
  std::uint16_t total_loss = 0;
  std::uint16_t cont_loss = 0;
  std::int8_t snr_min = 127;
  std::int8_t rssi_min0 = 127, rssi_min1 = 127;
};

// A 0x21 value of eight records of size 21 or 24; records beyond users get Snr -128.
Bytes Users(std::vector<User> users, std::size_t size) {
  Bytes out;
  // Always leaves eight records: short lists are padded and longer ones would be cut. The -128 in
  // the padding is below the lowest Snr that still yields a record (-126), so padding adds no keys
  // to the output.
  users.resize(8, User{0, -128});
  for (const User& u : users) {
    // Bytes not set below stay zero. Two-byte fields are stored low byte first, so a total_loss of
    // 8 becomes 08 00 at offsets 5 and 6.
    Bytes r(size, 0);
    r[0] = u.id;
    r[1] = 2;                                        // rx hops
    r[2] = 3;                                        // tx hops
    r[3] = 100;                                      // received
    r[5] = static_cast<std::uint8_t>(u.total_loss);  // lost
    r[6] = static_cast<std::uint8_t>(u.total_loss >> 8);
    r[7] = static_cast<std::uint8_t>(u.cont_loss);
    r[8] = static_cast<std::uint8_t>(u.cont_loss >> 8);
    r[9] = static_cast<std::uint8_t>(u.snr);
    r[10] = static_cast<std::uint8_t>(-60);
    r[11] = static_cast<std::uint8_t>(-61);
    r[12] = static_cast<std::uint8_t>(-5);  // power
    r[13] = 7;                              // end node
    r[15] = 9;                              // rx node
    r[17] = 4;                              // reconnects
    // Only the 24-byte layout has room for the minima; writing them to a 21-byte record would run
    // past its end. That is also why the 168-byte cases expect no snr_min or rssi_min.
    if (size == 24) {
      r[21] = static_cast<std::uint8_t>(u.snr_min);
      r[22] = static_cast<std::uint8_t>(u.rssi_min0);
      r[23] = static_cast<std::uint8_t>(u.rssi_min1);
    }
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

Bytes Cut(Bytes b, std::size_t n) {
  // Keeps the first n bytes. Cutting 168 to 167 leaves a value that no longer divides into eight
  // equal records.
  b.resize(n);
  return b;
}

Recs Decode(const Bytes& data) {
  // Maps a level letter to the session text expected in the record. G is left out on purpose for
  // the tables below: its records carry an empty session, which shows as two spaces in "20 G  0".
  const SessionMap sessions = {
      {"A", "net:1@50"}, {"B", "power:2"}, {"C", "boot:3"}, {"D", "conn:4@50"}, {"E", "conn:4"}};
  return ParseMP(data).Export("SN1", 50, sessions);
}

// Bytes in, records out: the property's "value level session scale" (nullptr: absent).
TEST(MpropTest, DecodesFramesIntoRecords) {
  // Thirteen bytes is a length 0x23 accepts, so in the failure case this frame decodes and only
  // the 0x24 after it is at fault.
  const Bytes gd = Frame(0x23, Bytes(13, 1));
  // Rows sit on both sides of each limit. A 0x11 of 10 bytes decodes while 8 bytes gives zeros; a
  // 0x22 of 10 bytes has no mem_reuse and reports 0, while 12 bytes ends in 04 01, read low byte
  // first as 260. For loss_rates, 1 of 8 is 12.5 percent and rounds to 13. An snr_min of 9 is
  // reported and 10 is not; rssi_min appears for -71,-60 but not for -70,-70.
  const struct {
    const char* name;
    Bytes data;
    const char* key;
    const char* want;
  } cases[] = {
      {"0x11", Frame(0x11, Hex("10 00 00 00 20 00 00 00 05 00")), "mcu_uptime", "16 B power:2 0"},
      {"0x11", Frame(0x11, Hex("10 00 00 00 20 00 00 00 05 00")), "heap_free", "32 B power:2 0"},
      {"0x11", Frame(0x11, Hex("10 00 00 00 20 00 00 00 05 00")), "heap_min", "5 B power:2 0"},
      {"0x11 short", Frame(0x11, Hex("10 00 00 00 20 00 00 00")), "mcu_uptime", "0 B power:2 0"},
      {"0x22 of 10", Frame(0x22, Hex("01 00 00 00 02 00 00 00 03 00")), "mem_reuse",
       "0 C boot:3 0"},
      {"0x22 of 10", Frame(0x22, Hex("01 00 00 00 02 00 00 00 03 00")), "last_txpkt",
       "3 E conn:4 0"},
      {"0x22 of 12", Frame(0x22, Hex("01 00 00 00 02 00 00 00 03 00 04 01")), "mem_reuse",
       "260 C boot:3 0"},
      {"0x22 short", Frame(0x22, Hex("01 00 00 00 02 00 00 00 03")), "pkts_total", "0 E conn:4 0"},
      {"two 0x11", Join({Frame(0x11, Bytes(10, 1)), Frame(0x11, Bytes(10, 0))}), "heap_min",
       "0 B power:2 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "pkts_lost:3", "0 E conn:4 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "rx_hops:3", "2 E conn:4 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "rssi:3", "-60,-61 G  -1"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "snr:3", "20 G  0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "power:3", "-5 D conn:4@50 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "end_node:3", "7 G  0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "reconns:3", "4 E conn:4 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "pkts_recv:3", "100 E conn:4 0"},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "snr_min:3", nullptr},
      {"0x21 of 168", Frame(0x21, Users({{3, 20}}, 21)), "rssi_min:3", nullptr},
      {"0x21 of 192", Frame(0x21, Users({{3, 20, 8, 1, 9, -71, -60}}, 24)), "snr_min:3",
       "9 D conn:4@50 0"},
      {"0x21 of 192", Frame(0x21, Users({{3, 20, 8, 1, 9, -71, -60}}, 24)), "rssi_min:3",
       "-71,-60 D conn:4@50 -1"},
      {"0x21 of 192", Frame(0x21, Users({{3, 20, 8, 1, 9, -71, -60}}, 24)), "loss_rates:3",
       "13 E conn:4 0"},
      {"0x21 of 192", Frame(0x21, Users({{3, 20, 8, 1, 10, -70, -70}}, 24)), "snr_min:3", nullptr},
      {"0x21 of 192", Frame(0x21, Users({{3, 20, 8, 1, 10, -70, -70}}, 24)), "rssi_min:3", nullptr},
      {"0x21 of 167", Frame(0x21, Cut(Users({{3, 20}}, 21), 167)), "snr:3", nullptr},
      {"0x21 of 169", Frame(0x21, Join({Users({{3, 20}}, 21), {0}})), "snr:3", nullptr},
      {"Snr -127 skipped", Frame(0x21, Users({{1, -127}, {2, -126}}, 21)), "snr:1", nullptr},
      {"Snr -126 kept", Frame(0x21, Users({{1, -127}, {2, -126}}, 21)), "snr:2", "-126 G  0"},
      {"equal users keep frame order", Frame(0x21, Users({{5, 1}, {1, 3}, {5, 2}}, 21)), "snr:5",
       "2 G  0"},
      {"later 0x21 replaces a user",
       Join({Frame(0x21, Users({{5, 1}}, 21)), Frame(0x21, Users({{5, 2}}, 21))}), "snr:5",
       "2 G  0"},
      {"failure empties earlier frames",
       Join({Frame(0x11, Hex("10 00 00 00 20 00 00 00 05 00")), gd, Frame(0x24, Bytes(100, 0))}),
       "mcu_uptime", "0 B power:2 0"},
      {"unknown type ignored", Join({Frame(0x30, {}), Frame(0x11, Bytes(10, 0))}), "heap_free",
       "0 B power:2 0"},
  };
  for (const auto& c : cases) {
    telemetry_test::Reports reports;
    const auto recs = ByKey(Decode(c.data));
    const auto it = recs.find(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(it, recs.end()) << c.name << " " << c.key;
    } else {
      // Must be an ASSERT, because the next line dereferences the iterator. A missing key
      // therefore ends the test and later rows do not run, whereas the other checks let the loop
      // go on.
      ASSERT_NE(it, recs.end()) << c.name << " " << c.key;
      EXPECT_EQ(it->second, c.want) << c.name << " " << c.key;
    }
  }
}

TEST(MpropTest, FailingFrameIsReportedAndLeavesOnlyZeroCounters) {
  // Most lengths are just off an accepted one: 9 against 10 for 0x22, 12 against 13 for 0x23, 169
  // against 168 for 0x21, 139 against 140 for four equal node records. The two joined rows start
  // with a valid frame, so they also show that users and raw frames already collected are dropped.
  const struct {
    Bytes data;
    const char* failure;
  } cases[] = {
      {Frame(0x11, Bytes(8, 1)), "data too short for socSysParam"},
      {Frame(0x22, Bytes(9, 1)), "data too short for l2dAllUserParam"},
      {Frame(0x21, Bytes(169, 1)), "data length does not match 8 singleUserParamSize"},
      {Join({Frame(0x21, Users({{1, 5}}, 21)), Frame(0x23, Bytes(12, 1))}),
       "data too short for wbl2cfuncLinkGdInfo"},
      {Join({Frame(0x23, Bytes(13, 1)), Frame(0x24, Bytes(100, 1))}),
       "data too short for wbl2cfuncLinkSignalingInfo"},
      {Frame(0x26, Bytes(139, 1)), "data length does not match 4 wbl2cfuncLinkNodeDsInfo"},
  };
  for (const auto& c : cases) {
    telemetry_test::Reports reports;
    const mprop m = ParseMP(c.data);
    EXPECT_TRUE(reports->Contains(c.failure)) << c.failure << ": " << reports->Text();
    EXPECT_FALSE(m.users.has_value()) << c.failure;
    EXPECT_TRUE(m.raw.empty()) << c.failure;
    // Even with an empty session map and nothing decoded, Export still returns the seven counters,
    // all zero and in a fixed order.
    const Recs recs = m.Export("SN1", 50, {});
    // Stops here on a wrong count, since the loop below indexes recs up to 6.
    ASSERT_EQ(recs.size(), 7u) << c.failure;
    const char* const keys[] = {"mcu_uptime", "heap_free",  "heap_min",  "last_txpkt",
                                "mem_reuse",  "pkts_total", "pkts_empty"};
    // One letter per entry of keys, in the same order; for instance the fourth, E, belongs to
    // last_txpkt. Both lists must change together.
    const char* const levels = "BBBECEE";
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(recs[i].Key, keys[i]);
      EXPECT_EQ(recs[i].Level, std::string(1, levels[i]));
      EXPECT_EQ(ValueText(recs[i].Val), "0");
      EXPECT_EQ(recs[i].Src, "mcu");
    }
  }
}

TEST(MpropTest, LossRateRoundsHalvesAwayAndKeepsTheLowEightBits) {
  // The result is 100 * cont / total, rounded and then cut to eight bits. 1 of 200 is 0.5 and
  // gives 1, while 1 of 400 is 0.25 and gives 0. 3 of 1 is 300, which leaves 300 - 256 = 44. A
  // total of 0 gives 0 instead of dividing.
  const struct {
    std::uint16_t total, cont;
    std::uint8_t want;
  } cases[] = {
      {3, 2, 67}, {8, 1, 13},  {1, 3, 44}, {0, 5, 0},       {200, 1, 1},
      {3, 1, 33}, {1, 1, 100}, {1, 0, 0},  {1, 65535, 156}, {400, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LossRate(c.total, c.cont), c.want) << c.total << "/" << c.cont;
  }
}

// Gives each file test a private path and removes it afterwards. SetUp clears the directory but
// does not create it, so a test can tell from its existence whether SaveRaw touched the disk.
class RawFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected file names and time strings are written for UTC; tzset makes the C library pick
    // up the new zone. The setting outlives the test, as nothing restores it.
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id and test name keep parallel runs apart. Anything left from an earlier run
    // with the same id must go, because SaveRaw appends and old entries would upset the counts.
    dir_ = std::filesystem::temp_directory_path() /
           ("telemetry_raw_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the bytes unchanged, or an empty string if the file cannot be opened, which the
  // sequence check in the caller then catches.
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

// 0x24 value: header bytes, then eight node records whose byte 20 is 0xA3.
Bytes Signaling() {
  // 206 is a 14-byte header plus eight node records of 24 bytes.
  Bytes v(206, 0);
  v[0] = 1;
  v[3] = 0x78;  // frame id 0x12345678
  v[4] = 0x56;
  v[5] = 0x34;
  v[6] = 0x12;
  v[13] = static_cast<std::uint8_t>(-3);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint8_t* n = &v[14 + 24 * i];
    // Bit 0 is the valid flag and the bits above it the parent: 0x07 gives 1 and 3.
    n[0] = 0x07;  // valid, parent 3
    n[4] = 9;     // first bond position
    // Relay sources are packed two to a byte, low half first. 0xA3 gives user 0 the value 3 and
    // user 1 the value 10; 0x5C at offset 23 gives user 6 the value 12 and user 7 the value 5.
    n[20] = 0xA3;
    n[23] = 0x5C;
  }
  return v;
}

Bytes EveryNodeDs() {
  // Four node records of 35 bytes. Only the first is filled in; the others stay zero.
  Bytes v(140, 0);
  v[0] = 0x05;  // valid 1, reserved 2
  v[1] = 0x02;  // node 0x0102
  v[2] = 0x01;
  // Power is unsigned here, so 200 must come back as 200 and not -56, while the rssi two bytes
  // later is signed.
  v[3] = 200;  // first user's power
  v[5] = static_cast<std::uint8_t>(-80);
  return v;
}

TEST_F(RawFileTest, TwoReportsAppendAndReadBackAsOneSequence) {
  // One day plus 3661 seconds is 01:01:01 on 2 January 1970, which gives both the file name and
  // the time string checked below.
  const auto path = RawPath(dir_ / "wbl2c", "SN1", 86400 + 3661);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "wbl2c" / "SN1" / "19700102.log");

  telemetry_test::Reports reports;
  mprop first = ParseMP(
      Join({Frame(0x23, Hex("02 2a 00 00 00 05 00 01 00 fd 05 0a 0b")), Frame(0x24, Signaling())}));
  ASSERT_EQ(first.raw.size(), 2u);
  first.SaveRaw(*path, 86400 + 3661);
  // Only the 0x25 frame is kept raw; the 0x11 feeds counters alone. The file thus ends up with 2 +
  // 1 = 3 entries.
  mprop second = ParseMP(Join({Frame(0x25, EveryNodeDs()), Frame(0x11, Bytes(10, 0))}));
  second.SaveRaw(*path, 86400 + 3662);
  EXPECT_EQ(reports->Text(), "");

  const std::string text = Read(*path);
  // A document marker would split the file, and YAML::Load reads just the first document, so the
  // second report would be lost to readers.
  EXPECT_EQ(text.find("---"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // also fixes the indentation.
  EXPECT_EQ(text.rfind("-   data:", 0), 0u) << text;
  const YAML::Node all = YAML::Load(text);
  ASSERT_TRUE(all.IsSequence());
  ASSERT_EQ(all.size(), 3u);

  // Collected by iteration rather than looked up by name, because the order in which keys are
  // written is part of what is checked.
  std::vector<std::string> keys;
  for (const auto& kv : all[0]) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "time", "type"}));
  EXPECT_EQ(all[0]["time"].as<std::string>(), "19700102_010101");
  // YAML 1.1 permits underscores inside integers, so a plain 19700102_010101 could load as a
  // number in other readers.
  EXPECT_EQ(all[0]["time"].Tag(), "!");  // quoted: never read as a number
  EXPECT_EQ(all[2]["time"].as<std::string>(), "19700102_010102");
  EXPECT_EQ(all[0]["type"].as<int>(), 35);
  EXPECT_EQ(all[1]["type"].as<int>(), 36);
  EXPECT_EQ(all[2]["type"].as<int>(), 37);

  const YAML::Node gd = all[0]["data"];
  keys.clear();
  for (const auto& kv : gd) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "net_id", "node_id", "status_primary",
                                            "status_secondary", "power_tbl_min", "power_tbl_max",
                                            "loss_rate_th_of_ds", "continue_loss_th_of_ds"}));
  EXPECT_EQ(gd["role"].as<int>(), 2);
  EXPECT_EQ(gd["net_id"].as<int>(), 42);
  EXPECT_EQ(gd["node_id"].as<int>(), 5);
  EXPECT_EQ(gd["power_tbl_min"].as<int>(), -3);

  const YAML::Node sig = all[1]["data"];
  EXPECT_EQ(sig.begin()->first.as<std::string>(), "nd_cfg_info");
  EXPECT_EQ(sig["frame_id"].as<long>(), 0x12345678);
  EXPECT_EQ(sig["br_power"].as<int>(), -3);
  ASSERT_EQ(sig["nd_cfg_info"].size(), 8u);
  // Looks at the last of the eight nodes, so a wrong record size would show up as shifted values.
  const YAML::Node cfg = sig["nd_cfg_info"][7];
  EXPECT_EQ(cfg["valid_flag"].as<int>(), 1);
  EXPECT_EQ(cfg["parent_pos"].as<int>(), 3);
  EXPECT_EQ(cfg["user_bond_pos"].size(), 8u);
  EXPECT_EQ(cfg["user_bond_pos"][0].as<int>(), 9);
  EXPECT_EQ(cfg["user0_relay_src"].as<int>(), 3);
  EXPECT_EQ(cfg["user1_relay_src"].as<int>(), 10);
  EXPECT_EQ(cfg["user6_relay_src"].as<int>(), 12);
  EXPECT_EQ(cfg["user7_relay_src"].as<int>(), 5);

  const YAML::Node ds = all[2]["data"];
  ASSERT_TRUE(ds.IsSequence());
  ASSERT_EQ(ds.size(), 4u);
  EXPECT_EQ(ds[0]["valid_flag"].as<int>(), 1);
  EXPECT_EQ(ds[0]["reserved"].as<int>(), 2);
  EXPECT_EQ(ds[0]["node_id"].as<int>(), 0x0102);
  ASSERT_EQ(ds[0]["ds_user_info"].size(), 8u);
  EXPECT_EQ(ds[0]["ds_user_info"][0]["power"].as<int>(), 200);
  EXPECT_EQ(ds[0]["ds_user_info"][0]["rssi"].as<int>(), -80);
}

// Reports of one node written at once stay whole: each is one append.
TEST_F(RawFileTest, ConcurrentReportsNeverInterleave) {
  const std::filesystem::path path = dir_ / "SN1" / "19700101.log";
  const Bytes data = Join({Frame(0x23, Bytes(13, 1)), Frame(0x24, Signaling())});
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      // Each thread parses its own mprop and shares only the path and the constant bytes, captured
      // by reference; the joins below come before either goes out of scope. The loop index serves
      // as the report time.
      for (int i = 0; i < 25; ++i) ParseMP(data).SaveRaw(path, i);
    });
  }
  for (std::thread& t : writers) t.join();
  const YAML::Node all = YAML::LoadFile(path.string());
  // 4 writers times 25 reports times 2 raw frames. The order of the reports is open, but each must
  // show up as a 0x23 entry directly followed by its 0x24 entry with the same time.
  ASSERT_EQ(all.size(), 200u);
  for (std::size_t i = 0; i < all.size(); i += 2) {
    ASSERT_EQ(all[i]["type"].as<int>(), 35) << i;
    ASSERT_EQ(all[i + 1]["type"].as<int>(), 36) << i;
    ASSERT_EQ(all[i]["time"].as<std::string>(), all[i + 1]["time"].as<std::string>()) << i;
  }
}

TEST_F(RawFileTest, NothingIsWrittenWithoutRawFramesOrAfterAFailure) {
  const std::filesystem::path path = dir_ / "SN1" / "19700101.log";
  mprop counters = ParseMP(Frame(0x11, Bytes(10, 0)));
  counters.SaveRaw(path, 0);
  telemetry_test::Reports reports;
  mprop failed = ParseMP(Join({Frame(0x23, Bytes(13, 1)), Frame(0x24, Bytes(100, 0))}));
  failed.SaveRaw(path, 0);
  // Checks the directory and not just the file: with nothing to write, SaveRaw must not create
  // parent directories either. The failed report had a valid 0x23 frame first, which must not
  // reach the disk.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(RawFileTest, AnUnwritablePathIsReportedNotRaised) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where SaveRaw needs a directory, so the path cannot be created. The
  // temporary stream closes at the end of this statement, so the file is in place before the call.
  std::ofstream(dir_ / "plain") << "x";
  mprop m = ParseMP(Frame(0x23, Bytes(13, 1)));
  telemetry_test::Reports reports;
  EXPECT_NO_THROW(m.SaveRaw(dir_ / "plain" / "SN1" / "19700101.log", 0));
  EXPECT_TRUE(reports->Contains("plain")) << reports->Text();
}

TEST(RawPathTest, OnlyAPlainNameBecomesAPathComponent) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so "a\0b" arrives as three characters; as a plain C
  // string it would end at the NUL and look like the valid name "a".
  for (const std::string_view sn : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a\0b"sv, "\0"sv}) {
    EXPECT_FALSE(RawPath("/store/wbl2c", sn, 0)) << sn;
  }
  // Dots alone do not disqualify a name: only exactly "." and ".." have a special meaning as path
  // components.
  for (const std::string_view sn : {"SN1"sv, "..."sv, ".a"sv}) {
    const auto p = RawPath("/store/wbl2c", sn, 43200);
    ASSERT_TRUE(p) << sn;
    // Compares the parent only, so the result does not depend on the time zone, which this test
    // does not set.
    EXPECT_EQ(p->parent_path(), std::filesystem::path("/store/wbl2c") / std::string(sn));
  }
}

}  // namespace
}  // namespace telemetry
