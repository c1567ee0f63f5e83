/*
 * Checks saving, listing, removing and expiring device rows against the fixture's database, mostly
 * by reading the table back with SQL instead of trusting the functions under test. Saves run
 * through both the pool and a transaction, and a list save is compared with the same devices saved
 * singly. Expiry is checked first as a plain call with an explicit time, then as a periodic task.
 * Times are in milliseconds, and expiry runs on fixed ones, so no test has to sleep.
 */
#include "vantor/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "osprey/log.h"
#include "support/log_capture.h"
#include "vantor/store_fixture.h"

namespace vantor {
namespace {

using testing::NowMillis;
using testing::ReplyCode;
using namespace std::chrono_literals;

class DeviceTest : public testing::StoreTest {
 protected:
  // Prints the rows in id order, each value followed by a space and each row closed by "| ". A
  // NULL address shows as "-" and an empty one as nothing, so an empty address leaves two spaces
  // in a row.
  std::string Rows() {
    std::string out;
    for (const support::Row& r :
         db().Query("SELECT network,node,type,macaddr,IFNULL(ipaddr,'-'),extern FROM device ORDER "
                    "BY id")) {
      for (const auto& c : r) out += *c + " ";
      out += "| ";
    }
    return out;
  }
  // The address is pasted into the SQL text unescaped, so it must not contain a quote.
  void InsertAged(std::string_view mac, std::int64_t updated) {
    db().Exec(
        "INSERT INTO device (network,node,type,macaddr,created,updated) VALUES "
        "('B:1',1,'usb','" +
        std::string(mac) + "',0," + std::to_string(updated) + ")");
  }
};

TEST_F(DeviceTest, UpsertMovesTheDeviceAndKeepsTypeAndCreated) {
  device d{"usb", "01:23:45:67:89:ab", "", "B:1", 1, 0, 5, 6};
  const std::int64_t before = NowMillis();
  d.save(*pool_);
  EXPECT_EQ(Rows(), "B:1 1 usb 01:23:45:67:89:ab  0 | ");
  const std::int64_t created = std::stoll(Scalar("SELECT created FROM device"));
  EXPECT_GE(created, before);  // the record's own times are not written
  EXPECT_EQ(Scalar("SELECT updated FROM device"), std::to_string(created));
  // Known old times let the next save show that it leaves created alone and renews updated.
  db().Exec("UPDATE device SET created=1000,updated=2000");

  // The same address, in other letters, under another node of another network.
  const device moved{"net", "01:23:45:67:89:AB", "10.0.0.9", "B:2", 3, 1, 0, 0};
  tabula::Begin(*pool_, [&](tabula::Tx& tx) { moved.save(tx); });
  // The type stays usb although the second device says net, and the address keeps its first
  // spelling.
  EXPECT_EQ(Rows(), "B:2 3 usb 01:23:45:67:89:ab 10.0.0.9 1 | ");
  EXPECT_EQ(Scalar("SELECT created FROM device"), "1000");
  EXPECT_GE(std::stoll(Scalar("SELECT updated FROM device")), before);
}

// A list leaves the rows its devices saved one after another leave, past one statement's
// rows too: a later row of one address moves it and keeps its type and creation time.
TEST_F(DeviceTest, ListUpsertLeavesWhatOneByOneLeaves) {
  std::vector<device> list;
  // 150 devices share 70 addresses: i = 0, 70 and 140 all end in 10. As 70 is even, repeats of an
  // address agree in type, so only the row stored beforehand can show a type being kept.
  for (int i = 0; i < 150; ++i) {
    const std::string mac = "00:00:00:00:00:" + std::to_string(10 + i % 70);
    list.push_back(
        {i % 2 == 0 ? "usb" : "net", mac, "10.0.0." + std::to_string(i), "B:1", i, i % 2, 0, 0});
  }
  // The created=5 flag marks the row that existed before. The times themselves are left out, since
  // single saves take them from the running clock.
  const auto rows = [this] {
    return Rows() + Scalar("SELECT GROUP_CONCAT(created=5 ORDER BY id SEPARATOR '') FROM device");
  };
  // Address 12 belongs to i = 2, 72 and 142, all usb, while this row is net with creation time 5;
  // both must survive either way of saving.
  const auto stored = [this] {
    db().Exec("DELETE FROM device");
    db().Exec(
        "INSERT INTO device (network,node,type,macaddr,created,updated) VALUES "
        "('B:9',9,'net','00:00:00:00:00:12',5,5)");
  };
  stored();
  for (const device& d : list) d.save(*pool_);
  const std::string oneByOne = rows();
  stored();
  saveDevices(*pool_, list, 7);
  EXPECT_EQ(rows(), oneByOne);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device WHERE updated=7"), "70");
}

TEST_F(DeviceTest, FindAndRemove) {
  // Insertion order differs from the order of updated, so the lists below prove newest first: 30,
  // 20, 10.
  db().Exec(
      "INSERT INTO device (network,node,type,macaddr,ipaddr,extern,created,updated) VALUES "
      "('B:1',1,'usb','aa:01',NULL,NULL,1,10),('B:1',2,'net','aa:02','10.0.0.2',1,2,30),"
      "('B:2',1,'net','aa:03','10.0.0.3',0,3,20)");
  const auto macs = [](const std::vector<device>& list) {
    std::string out;
    for (const device& d : list) out += d.Macaddr + " ";
    return out;
  };
  // Node 0 and empty texts filter nothing.
  EXPECT_EQ(macs(findDevices(*pool_, 0, "", "")), "aa:02 aa:03 aa:01 ");
  EXPECT_EQ(macs(findDevices(*pool_, 1, "", "")), "aa:03 aa:01 ");
  EXPECT_EQ(macs(findDevices(*pool_, 1, "B:1", "")), "aa:01 ");
  EXPECT_EQ(platform::WriteJson(DevicesJson(findDevices(*pool_, 3, "B:1", ""))), "[]");
  EXPECT_EQ(platform::WriteJson(DevicesJson(findDevices(*pool_, 2, "B:1", ""))),
            R"([{"type":"net","macaddr":"aa:02","ipaddr":"10.0.0.2","network":"B:1",)"
            R"("node_no":2,"extern":1,"created":2,"updated":30}])");
  const device nulls = findDevices(*pool_, 0, "", "aa:01").at(0);
  EXPECT_EQ(nulls.IpAddr, "");
  EXPECT_EQ(nulls.Extern, 0);

  // The address as given: other separators never match, other letters do.
  const nimbus::Localizer loc("zh-Hans");
  const auto byMac = [](std::string mac) {
    device d;
    d.Macaddr = std::move(mac);
    return d;
  };
  EXPECT_TRUE(findDevices(*pool_, 0, "", "AA-01").empty());
  std::string mesg;
  EXPECT_EQ(ReplyCode([&] { byMac("AA-01").Remove(*pool_, loc); }, &mesg), 404);
  EXPECT_EQ(mesg, "设备不存在");
  // Shows that the row is there under the other letter case before it is removed.
  ASSERT_EQ(findDevices(*pool_, 0, "", "AA:01").size(), 1u);
  EXPECT_EQ(ReplyCode([&] { byMac("AA:01").Remove(*pool_, loc); }), 0);
  EXPECT_EQ(macs(findDevices(*pool_, 0, "", "")), "aa:02 aa:03 ");
}

TEST_F(DeviceTest, JanitorPassDeletesRowsOlderThanTwoMinutes) {
  const std::int64_t now = 1'800'000'000'000;
  InsertAged("fresh", now - 119'000);
  // Exactly 120 s old is still kept; only a greater age is deleted.
  InsertAged("edge", now - 120'000);
  InsertAged("stale", now - 121'000);
  EXPECT_FALSE(cleanExpiredDevices(*pool_, now));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(macaddr ORDER BY id) FROM device"), "fresh,edge");

  auto capture = std::make_shared<support::LogCapture>();
  osprey::Setup(capture);
  // Without its table the delete must fail, which exercises the returned error and its log line.
  db().Exec("DROP TABLE device");
  const gavel::Error err = cleanExpiredDevices(*pool_, now);
  // Restored before the ASSERT, which would leave the test early and keep the capture installed.
  osprey::Setup(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(capture->Text().find("clean expired device, err=" + err.Text()), std::string::npos)
      << capture->Text();
}

// The task is built stopped and touches nothing until a pass; a pass runs on its clock.
TEST_F(DeviceTest, JanitorTaskPassesOnItsClock) {
  platform::TestClock clock;
  clock.SetMs(1'800'000'000'000);
  InsertAged("fresh", clock.NowMs() - 119'000);
  InsertAged("stale", clock.NowMs() - 121'000);
  // Counts how often the task asks for the database: not when built, once in the first pass.
  std::atomic<int> asks{0};
  const std::unique_ptr<platform::PeriodicTask> janitor = NewDeviceJanitor(
      [&]() -> tabula::DB& {
        ++asks;
        return *pool_;
      },
      clock);
  EXPECT_EQ(janitor->name(), "device-janitor");
  EXPECT_EQ(asks.load(), 0);
  EXPECT_EQ(janitor->RunPass(), 60s);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(macaddr) FROM device"), "fresh");
  EXPECT_EQ(asks.load(), 1);
  // The remaining row goes from 119 s to 121 s old, past the limit, so the next pass deletes it.
  clock.Advance(2s);
  EXPECT_EQ(janitor->RunPass(), 60s);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "0");
}

}  // namespace
}  // namespace vantor
