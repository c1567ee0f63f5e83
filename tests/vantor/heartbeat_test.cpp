// Heartbeats: the sorting of property lines, the channel list, and the worker's save on the
// test schema with its own caches (a clock the test moves), a relay with a recording
// subscriber and a stand-in for the central service's version look-up.
#include "vantor/heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osprey/log.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/log_capture.h"
#include "vantor/store_fixture.h"

namespace vantor {
namespace {

using Map = nimbus::Prop::Map;

TEST(ChansTest, DigitRunsDedupedAndSortedAsTexts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"36,149,40,36", "149,36,40"},
      {"40 36", "36,40"},
      {"ch1/ch06;x", "06,1"},
      {"none", ""},
      {"", ""},
      {"７1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(chans(c.in), c.out) << c.in;
}

TEST(SortLinesTest, FiltersAndDefaultsEachLine) {
  const set::Set nodes{"1", "3"};
  const struct {
    const char* line;
    LineDefaults d;
    const char* want;  // "node {...}", "device {...}" or "" (dropped)
  } cases[] = {
      {"a:1", {3, -1, "node", 9}, R"(node {"_nodeid":"3","_type":"node","_updated":"9","a":"1"})"},
      {"_nodeid:03", {0, -1, "node", 9}, ""},
      {"a:1", {0, -1, "node", 9}, ""},
      {"_nodeid: 1 ,_parent:7",
       {0, -1, "node", 9},
       R"(node {"_nodeid":"1","_type":"node","_updated":"9"})"},
      {"_nodeid:1,_parent:0",
       {0, 3, "node", 9},
       R"(node {"_nodeid":"1","_parent":"0","_type":"node","_updated":"9"})"},
      {"_nodeid:1,_parent:-1",
       {0, -1, "node", 9},
       R"(node {"_nodeid":"1","_parent":"-1","_type":"node","_updated":"9"})"},
      {"_nodeid:1",
       {0, 3, "node", 9},
       R"(node {"_nodeid":"1","_parent":"3","_type":"node","_updated":"9"})"},
      {"_nodeid:1,_parent:03",
       {0, -1, "node", 9},
       R"(node {"_nodeid":"1","_type":"node","_updated":"9"})"},
      {"_nodeid:1", {0, -1, "", 9}, ""},
      {"_nodeid:1,_type:wifi", {0, -1, "node", 9}, ""},
      {"_nodeid:1,_type:usb",
       {0, -1, "node", 9},
       R"(device {"_nodeid":"1","_type":"usb","_updated":"9"})"},
      {"_nodeid:3,_updated:5",
       {0, -1, "net", 42},
       R"(device {"_nodeid":"3","_type":"net","_updated":"42"})"},
  };
  for (const auto& c : cases) {
    heartQue q;
    q.network = "B:5";
    SortLines({c.line}, c.d, nodes, q);
    std::string got;
    if (!q.props.empty()) got = "node " + q.props[0].MarshalJSON().first;
    if (!q.dprops.empty()) got = "device " + q.dprops[0].MarshalJSON().first;
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_LE(q.props.size() + q.dprops.size(), 1u) << c.line;
  }
}

// A rate that the decimal(18,0) column cannot take, a channel list past 255 characters, or
// a run identifier whose rate session ("run:<id>@<second>") is past 64 characters, leaves a
// node line (a device line keeps it: it writes no record); the line's other keys stay, and
// the debug log names what went.
TEST(SortLinesTest, NodeLinesLoseValuesTheirRecordsCannotHold) {
  std::string manyChannels;  // 100 runs: 291 characters once listed
  for (int c = 1; c <= 100; ++c) manyChannels += std::to_string(c) + " ";
  std::string fewChannels = "100 ";  // 85 runs: 255 characters
  for (int c = 10; c < 94; ++c) fewChannels += std::to_string(c) + " ";
  // Ten digits of seconds leave 49 characters of the session to the identifier.
  constexpr std::int64_t kNow = 1'700'000'000'000;
  std::string wideRun;  // 49 characters of 2 bytes
  for (int c = 0; c < 49; ++c) wideRun += "é";
  const struct {
    std::string key, value;
    bool kept;
  } cases[] = {
      {"rate_up", "abc", false},
      {"rate_up", "1e400", false},
      {"rate_down", "NaN", false},
      {"rate_up", "0x10", false},
      {"rate_up", "9223372036854775808", false},
      {"rate_down", "1234567890123456789", false},
      {"rate_up", "-", false},
      {"rate_up", "1e17", false},
      {"rate_down", "inf", false},
      {"rate_up", "1-2", false},
      {"rate_up", "--1", false},
      {"rate_down", "+-1", false},
      {"rate_up", "-+1", false},
      {"rate_up", "1e+-3", false},
      {"channels", manyChannels, false},
      {"runtime_id", std::string(50, '7'), false},
      {"runtime_id", wideRun + "7", false},
      {"rate_up", "123456789012345678", true},
      {"rate_down", "-42", true},
      {"rate_up", "1.5", true},  // the column rounds it
      {"rate_down", "-1e3", true},
      {"rate_up", "+7", true},
      {"rate_down", "-.5e+2", true},
      {"channels", fewChannels, true},
      {"runtime_id", std::string(49, '7'), true},
      {"runtime_id", wideRun, true},
      {"remark", "abc", true},
  };
  auto records = std::make_shared<support::LogCapture>();
  osprey::Setup(records);
  osprey::Debug(true);
  for (const auto& c : cases) {
    const std::string line = "board_model:m1," + c.key + ":" + c.value;
    heartQue q;
    q.network = "B:5";
    SortLines({line, "_type:usb," + line}, {1, -1, "node", 9, kNow}, set::Set{"1"}, q);
    ASSERT_EQ(q.props.size(), 1u) << line;
    EXPECT_EQ(q.props[0].Get("board_model"), "m1") << line;
    EXPECT_EQ(q.props[0].Has(c.key), c.kept) << line;
    ASSERT_EQ(q.dprops.size(), 1u) << line;
    EXPECT_TRUE(q.dprops[0].Has(c.key)) << line;
    EXPECT_EQ(records->Text().find("移除非法" + c.key + " '" + q.dprops[0].Get(c.key) + "'") !=
                  std::string::npos,
              !c.kept)
        << line;
  }
  osprey::Debug(false);
  osprey::Setup(nullptr);
}

// The debug records show the lines with their passwords masked.
TEST(SortLinesTest, DebugRecordsMaskPasswords) {
  auto records = std::make_shared<support::LogCapture>();
  osprey::Setup(records);
  osprey::Debug(true);
  heartQue q;
  q.network = "B:5";
  SortLines({"_nodeid:1,wan_wf_pwd:s3cret,wf_hs_pwd:hunter2,ssid:home"}, {0, -1, "node", 9},
            set::Set{"1"}, q);
  osprey::Debug(false);
  osprey::Setup(nullptr);
  const std::string all = records->Text();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("home"), std::string::npos) << all;
  // The batch itself keeps them.
  ASSERT_EQ(q.props.size(), 1u);
  EXPECT_EQ(q.props[0].Get("wan_wf_pwd"), "s3cret");
}

class Subscriber : public nimbus::Connection {
 public:
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool Write(nimbus::Frame frame) override {
    const std::lock_guard lock(mu);
    frames.push_back(*frame);
    return true;
  }
  void Close() override {}
  std::size_t Count() {
    const std::lock_guard lock(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::string> frames;
};

constexpr std::int64_t kOwner = 42;
constexpr std::int64_t kStored = 1'700'000'000'000;  // the nodes' stored update time

class WorkerTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/telemetry.sql") db().Exec(f.text);
    }
    AddNetwork("B:5", kOwner, "五号");
    db().Exec(
        "INSERT INTO node (network,node_no,serial,props,parent,created,updated) VALUES "
        "('B:5',1,'SN-1','{\"node_name\":\"one\",\"runtime_id\":\"77\",\"worktime\":\"100\","
        "\"worktime_sum\":\"1000\",\"online\":\"0\"}',2,1," +
        std::to_string(kStored) + "),('B:5',2,'SN-2','{}',0,1," + std::to_string(kStored) + ")");
    caches_ = std::make_unique<shared::Caches>(shared::Caches::Deps{
        .db = [this]() -> tabula::DB& { return *pool_; },
        .serviceToken = [] { return std::string(); },
        .central = nullptr,
        .now =
            [this] {
              return shared::Caches::Clock::time_point(std::chrono::milliseconds(now_.load()));
            },
        .expiry_tasks = false,
    });
    relay_ = std::make_unique<nimbus::Dispatcher>(nimbus::Dispatcher::Options{.now = &relayClock_});
    relay_->Subscribe(owner_, {"C:" + std::to_string(kOwner)});
    env_.db = pool_.get();
    env_.caches = caches_.get();
    env_.relay = relay_.get();
    env_.nowMillis = [this] { return now_.load(); };
    env_.random = [] { return 4242u; };
    // Asked from the look-up threads, several at once.
    env_.masterVer = [this](std::string_view mcu, std::string_view app) {
      {
        const std::lock_guard lock(askedMu_);
        asked_.push_back(std::string(mcu) + "/" + std::string(app));
      }
      if (failVersions_ || app == "down") gavel::Raise("central service down");
      return app == "9.9.9" ? std::string() : "M-" + std::string(app);
    };
    lookups_.Start();
    env_.lookups = &lookups_;
  }
  void TearDown() override {
    lookups_.Stop();
    relay_.reset();
    caches_.reset();
    StoreTest::TearDown();
  }

  static nimbus::Prop Item(Map m) { return nimbus::Prop(std::move(m)); }
  // A node item as the endpoint makes it.
  static nimbus::Prop Node(int no, Map m, std::int64_t beat = kStored + 60'000) {
    m["_nodeid"] = std::to_string(no);
    m["_type"] = "node";
    m["_updated"] = std::to_string(beat);
    return Item(std::move(m));
  }
  heartQue Batch(std::vector<nimbus::Prop> props, bool notify = true,
                 std::vector<nimbus::Prop> dprops = {}) {
    heartQue q;
    q.network = "B:5";
    q.remote = "127.0.0.1:9";
    q.props = std::move(props);
    q.dprops = std::move(dprops);
    q.notify = notify;
    return q;
  }
  std::string Props(int no, const char* key) {
    return Scalar("SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$." + std::string(key) +
                  "')) FROM node WHERE node_no=" + std::to_string(no));
  }
  // "src prop session val" of every telemetry row, in insert order.
  std::vector<std::string> Telemetry() {
    return db().Column(
        "SELECT CONCAT_WS(' ', src, prop, session, IF(scale<0, val_s, val_n), at) "
        "FROM telemetry ORDER BY id");
  }
  // Every row of node and telemetry as op reads them, nodes first.
  static std::vector<std::string> Tables(tabula::Operator& op) {
    std::vector<std::string> rows;
    const auto read = [&](const char* sql) {
      tabula::FetchRow(tabula::Query(op, sql), [&](const tabula::Record& r) {
        rows.push_back(r.Str("row"));
        return true;
      });
    };
    read(
        "SELECT CONCAT_WS(' ', network, node_no, serial, parent, updated, props) AS `row` "
        "FROM node ORDER BY network, node_no");
    read(
        "SELECT CONCAT_WS(' ', sn, at, src, prop, val_s, val_n, scale, level, session) AS `row` "
        "FROM telemetry ORDER BY id");
    return rows;
  }

  std::atomic<std::int64_t> now_{kStored + 120'000};
  std::unique_ptr<shared::Caches> caches_;
  platform::TestClock relayClock_{platform::FromUnixMs(1)};
  std::unique_ptr<nimbus::Dispatcher> relay_;
  std::shared_ptr<Subscriber> owner_ = std::make_shared<Subscriber>();
  VersionLookups lookups_;
  HeartbeatEnv env_;
  std::mutex askedMu_;
  std::vector<std::string> asked_;
  bool failVersions_ = false;
};

// Work time: elapsed seconds since the stored update, kept only while the run goes on; an
// item not newer than the stored node changes no row.
TEST_F(WorkerTest, WorkTimeFollowsTheRunIdentifier) {
  const struct {
    const char* name;
    Map item;
    std::int64_t beat;
    const char* worktime;
    const char* sum;
    const char* updated;
  } cases[] = {
      {"same run", {{"runtime_id", "77"}}, kStored + 60'999, "160", "1060", "1700000060999"},
      {"new run", {{"runtime_id", "78"}}, kStored + 60'000, "0", "1060", "1700000060000"},
      {"no run", {}, kStored + 60'000, "0", "1060", "1700000060000"},
      {"equal time", {{"runtime_id", "77"}}, kStored, "100", "1000", "1700000000000"},
      {"older", {{"runtime_id", "77"}}, kStored - 5'000, "100", "1000", "1700000000000"},
  };
  for (const auto& c : cases) {
    db().Exec("UPDATE node SET updated=" + std::to_string(kStored) +
              ", props='{\"runtime_id\":\"77\",\"worktime\":\"100\",\"worktime_sum\":\"1000\"}' "
              "WHERE node_no=1");
    db().Exec("DELETE FROM telemetry");
    Map item = c.item;
    item["rate_up"] = "5";
    saveNodeHeartbeat(Batch({Node(1, item, c.beat)}), env_);
    EXPECT_EQ(Props(1, "worktime"), c.worktime) << c.name;
    EXPECT_EQ(Props(1, "worktime_sum"), c.sum) << c.name;
    EXPECT_EQ(Scalar("SELECT updated FROM node WHERE node_no=1"), c.updated) << c.name;
    // Telemetry is written whether or not the row is.
    EXPECT_EQ(Telemetry().size(), 1u) << c.name;
  }
}

// Parent, properties and the records of one item; a node of another network or none is
// skipped.
TEST_F(WorkerTest, SavesPropertiesParentAndRecords) {
  const std::int64_t second = now_.load() / 1000;
  db().Exec(
      "INSERT INTO node (network,node_no,serial,created,updated) VALUES ('B:6',3,'SN-3',1,1)");
  saveNodeHeartbeat(Batch({Node(1, {{"_parent", "2"},
                                    {"runtime_id", "77"},
                                    {"channels", "40 36 40"},
                                    {"rate_up", "12"},
                                    {"rate_down", "-3"},
                                    {"app_ver", "1.2.3"},
                                    {"mcu_ver", "4.5.6"},
                                    {"node_name", "uno"},
                                    {"bogus_key", "x"}}),
                           Node(2, {{"rate_up", "1"}}), Node(3, {{"rate_up", "1"}}),
                           Node(9, {{"rate_up", "1"}})}),
                    env_);
  const std::string s = std::to_string(second);
  EXPECT_EQ(Telemetry(), (std::vector<std::string>{
                             "system last_channels system 36,40 0",
                             "ap channels net:5@" + s + " 36,40 " + s,
                             "ap rate_up run:77@" + s + " 12 " + s,
                             "ap rate_down run:77@" + s + " -3 " + s,
                             "system last_sys_ver system M-1.2.3 0",
                             "ap sys_ver net:5@" + s + " M-1.2.3 " + s,
                             "ap rate_up run:4242@" + s + " 1 " + s,
                         }));
  EXPECT_EQ(asked_, std::vector<std::string>{"4.5.6/1.2.3"});
  EXPECT_EQ(Props(1, "node_name"), "uno");
  EXPECT_EQ(Props(1, "bogus_key"), "NULL");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(parent ORDER BY node_no) FROM node WHERE network='B:5'"),
            "2,-1");
  EXPECT_EQ(Scalar("SELECT updated FROM node WHERE network='B:6'"), "1");
}

// The last values decide: channels in another order and an unchanged version write nothing,
// a new list writes both rows; a version needs both version texts.
TEST_F(WorkerTest, ChannelsAndVersionOnlyOnChange) {
  saveNodeHeartbeat(
      Batch({Node(1, {{"channels", "36,40"}, {"app_ver", "1.0.0"}, {"mcu_ver", "2.0.0"}})}), env_);
  ASSERT_EQ(Telemetry().size(), 4u);
  db().Exec("DELETE FROM telemetry WHERE src='ap'");
  saveNodeHeartbeat(
      Batch({Node(1, {{"channels", "40,36"}, {"app_ver", "1.0.0"}, {"mcu_ver", "2.0.0"}}),
             Node(2, {{"mcu_ver", "2.0.0"}, {"app_ver", " "}}),
             Node(2, {{"app_ver", "9.9.9"}, {"mcu_ver", "2.0.0"}})}),
      env_);
  EXPECT_EQ(Telemetry().size(), 2u);
  EXPECT_EQ(asked_.size(), 3u);  // the blank app version asks nothing
  saveNodeHeartbeat(Batch({Node(1, {{"channels", "36,44"}})}), env_);
  const std::vector<std::string> rows = Telemetry();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "system last_channels system 36,44 0");
  EXPECT_EQ(getLastChannels(*pool_, "sn-1"), "36,44");
  EXPECT_EQ(getLastSysVer(*pool_, "SN-1"), "M-1.0.0");
  EXPECT_EQ(getLastSysVer(*pool_, "SN-2"), "");
  EXPECT_TRUE(rows[2].starts_with("ap channels net:5@")) << rows[2];
}

// Each item gets its own look-up's answer; the first last-value row (lowest id) is the one
// compared with, whatever other rows the serial has. A look-up for an item that is skipped
// fails nothing.
TEST_F(WorkerTest, VersionAnswersAndFirstLastValueRows) {
  db().Exec(
      "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES "
      "('SN-1',0,'system','last_sys_ver','M-1.0.0',0,-1,'A','system'),"
      "('SN-1',0,'system','last_channels','36,40',0,-1,'A','system'),"
      "('SN-1',0,'ap','last_sys_ver','M-0',0,-1,'A','old'),"
      "('SN-1',0,'ap','last_channels','1',0,-1,'A','old')");
  caches_->propLockCache.Set("SN-2", std::make_shared<const set::Set>(set::Set{"mcu_ver"}),
                             std::chrono::seconds(30));
  saveNodeHeartbeat(
      Batch({Node(9, {{"app_ver", "down"}, {"mcu_ver", "1"}}),
             Node(1, {{"channels", "40,36"}, {"app_ver", "1.0.0"}, {"mcu_ver", "2.0.0"}}),
             Node(2, {{"app_ver", "down"}, {"mcu_ver", "1"}}),
             Node(1, {{"app_ver", "3.0.0"}, {"mcu_ver", "2.0.0"}})}),
      env_);
  const std::vector<std::string> rows = db().Column(
      "SELECT CONCAT_WS(' ', sn, prop, val_s) FROM telemetry WHERE session<>'old' ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "SN-1 last_sys_ver M-3.0.0",
                      "SN-1 last_channels 36,40",
                      "SN-1 sys_ver M-3.0.0",
                  }));
}

// A batch asks the central service once per pair of versions; each item takes its answer.
TEST_F(WorkerTest, OneLookUpPerVersionPairOfABatch) {
  const Map v1{{"app_ver", "1.2.3"}, {"mcu_ver", "4.5.6"}};
  Map v2 = v1;
  v2["app_ver"] = "1.2.4";
  saveNodeHeartbeat(Batch({Node(1, v1), Node(2, v1), Node(2, v2), Node(1, v1)}), env_);
  std::ranges::sort(asked_);  // the look-ups run side by side, in no set order
  EXPECT_EQ(asked_, (std::vector<std::string>{"4.5.6/1.2.3", "4.5.6/1.2.4"}));
  EXPECT_EQ(getLastSysVer(*pool_, "SN-1"), "M-1.2.3");
  EXPECT_EQ(getLastSysVer(*pool_, "SN-2"), "M-1.2.4");
}

// A version look-up that fails loses the whole batch, its devices with it. An item with a
// value that the database refuses (here values that the endpoint keeps out: a rate past its
// column, a run identifier past the session's) loses only itself, and the log names it: the
// batch's other items and its devices are saved.
TEST_F(WorkerTest, ARefusedValueLosesItsItemAFailedLookUpTheBatch) {
  const struct {
    const char* name;
    Map bad;
    bool failVersions;
  } cases[] = {
      {"version look-up", {{"app_ver", "1.0.0"}, {"mcu_ver", "2.0.0"}}, true},
      {"rate not a number", {{"rate_up", "fast"}}, false},
      {"rate of 19 digits", {{"rate_down", "1000000000000000000"}}, false},
      {"session too long", {{"rate_up", "1"}, {"runtime_id", std::string(60, '7')}}, false},
  };
  auto records = std::make_shared<support::LogCapture>();
  osprey::Setup(records);
  for (const auto& c : cases) {
    failVersions_ = c.failVersions;
    Map bad = c.bad;
    bad["remark"] = "lost";
    bad["wan_wf_pwd"] = "s3cret";
    const heartQue q = Batch(
        {Node(2, {{"node_name", "two"}, {"rate_up", "1"}}), Node(1, bad),
         Node(2, {{"remark", "kept"}}, kStored + 61'000)},
        false, {Item({{"_nodeid", "1"}, {"_type", "usb"}, {"macaddr", "00:11:22:33:44:55"}})});
    if (c.failVersions) {
      EXPECT_THROW(saveNodeHeartbeat(q, env_), gavel::Failure) << c.name;
    }
    saveHeartbeat(q, env_);  // a failure is caught
    EXPECT_EQ(Props(1, "remark"), "NULL") << c.name;
    if (c.failVersions) {
      EXPECT_EQ(Telemetry().size(), 0u) << c.name;
      EXPECT_EQ(Props(2, "node_name"), "NULL") << c.name;
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "0") << c.name;
      continue;
    }
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(sn, ' ', prop)) FROM telemetry"), "SN-2 rate_up")
        << c.name;
    EXPECT_EQ(Props(2, "node_name") + " " + Props(2, "remark"), "two kept") << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "1") << c.name;
    const std::string log = records->Text();
    EXPECT_NE(log.find("node心跳被数据库拒绝，已丢弃: network=B:5;props="), std::string::npos)
        << c.name << log;
    EXPECT_NE(log.find(R"("remark":"lost")"), std::string::npos) << c.name << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << c.name << log;
    db().Exec("DELETE FROM telemetry");
    db().Exec("DELETE FROM device");
    db().Exec("UPDATE node SET props='{}', updated=" + std::to_string(kStored) +
              " WHERE node_no=2");
  }
  osprey::Setup(nullptr);
}

// A batch with items whose values the database refuses leaves what the batch of its other
// items alone leaves, online entries included: a node's lines of one time all count as newer
// than its row and merge in order, whether a refused line comes before, between or after
// them; each refused line has its log record.
TEST_F(WorkerTest, RefusedItemsLeaveWhatTheOthersLeaveAlone) {
  const std::int64_t t = kStored + 60'000;
  const auto bad = [&](int no, std::int64_t beat = kStored + 60'000) {
    return Node(no, {{"board_model", "lost"}, {"remark", "lost"}, {"rate_up", "fast"}}, beat);
  };
  const struct {
    const char* name;
    std::vector<nimbus::Prop> props;
    bool notify;
  } cases[] = {
      {"two lines of a node beside a refused one",
       {Node(1, {{"board_model", "zl1"}}, t), Node(1, {{"remark", "zr6"}}, t), bad(2)},
       true},
      {"a refused line between two of a node",
       {Node(1, {{"board_model", "zl1"}, {"online", "1"}, {"_parent", "2"}}, t), bad(1),
        Node(1, {{"remark", "zr6"}, {"online", "0"}}, t)},
       false},
      {"refused lines first and last",
       {bad(2), Node(1, {{"node_name", "x"}, {"runtime_id", "77"}, {"rate_up", "1"}}, t),
        Node(2, {{"online", "1"}, {"channels", "36"}}, t),
        Node(1, {{"remark", "r"}, {"online", "1"}, {"rate_up", "2"}}, t), bad(1, t + 1'000)},
       false},
  };
  db().Exec("CREATE TABLE node_was AS SELECT * FROM node");
  auto records = std::make_shared<support::LogCapture>();
  osprey::Setup(records);
  for (const auto& c : cases) {
    const auto run = [&](const std::vector<nimbus::Prop>& props) {
      db().Exec("DELETE FROM node");
      db().Exec("INSERT INTO node SELECT * FROM node_was");
      db().Exec("DELETE FROM telemetry");
      db().Exec("DELETE FROM syslog");
      saveNodeHeartbeat(Batch(props, c.notify), env_);
      std::vector<std::string> rows = Tables(*pool_);
      for (std::string& e :
           db().Column("SELECT CONCAT_WS(' ', node_no, event, data) FROM syslog ORDER BY id"))
        rows.push_back(std::move(e));
      return rows;
    };
    std::vector<nimbus::Prop> kept;
    std::copy_if(c.props.begin(), c.props.end(), std::back_inserter(kept),
                 [](const nimbus::Prop& p) { return p.Get("rate_up") != "fast"; });
    const std::vector<std::string> alone = run(kept);
    const std::string before = records->Text();
    EXPECT_EQ(run(c.props), alone) << c.name;
    std::string log = records->Text().substr(before.size());
    std::size_t logged = 0;
    for (std::size_t at = 0; (at = log.find("node心跳被数据库拒绝", at)) != std::string::npos; ++at)
      ++logged;
    EXPECT_EQ(logged, c.props.size() - kept.size()) << c.name << log;
  }
  osprey::Setup(nullptr);
  EXPECT_EQ(Props(1, "remark"), "r");  // the last case's lines were written
  db().Exec("DROP TABLE node_was");
}

// A failure of the server (a read-only transaction, a full table) is the batch's: nothing of
// it is written, its devices are skipped, and the failure is reported once, with no item
// tried on its own and no item named refused.
TEST_F(WorkerTest, AServerFailureLosesTheBatchWithOneReport) {
  auto reports = std::make_shared<support::ReportCapture>();
  auto records = std::make_shared<support::LogCapture>();
  const heartQue rows =
      Batch({Node(1, {{"remark", "x"}}), Node(2, {{"node_name", "two"}})}, true,
            {Item({{"_nodeid", "1"}, {"_type", "usb"}, {"macaddr", "00:11:22:33:44:55"}})});
  const heartQue recs =
      Batch({Node(1, {{"remark", "x"}, {"rate_up", "1"}}), Node(2, {{"rate_up", "2"}})}, true);
  // One connection, so that its session's setting holds for the batch.
  platform::mysql::PoolOptions one;
  one.max_open = 1;
  const std::unique_ptr<tabula::DB> readOnly = support::OpenDb(address(), one);
  tabula::Exec(*readOnly, "SET SESSION TRANSACTION READ ONLY");
  const struct {
    const char* name;
    const heartQue& q;
    std::function<void()> setUp;
    tabula::DB* db;
    const char* error;
  } cases[] = {
      {"read-only, rows first", rows, [] {}, readOnly.get(), "Error 1792 "},
      {"table full, records first", recs,
       [&] {
         db().Exec("SET SESSION max_heap_table_size=16384");
         db().Exec("ALTER TABLE telemetry ENGINE=MEMORY");
         for (int i = 0; i < 1'000; ++i) {
           try {
             db().Exec(
                 "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) "
                 "VALUES ('full',0,'ap','p" +
                 std::to_string(i) + "','',0,0,'G','s')");
           } catch (const std::exception&) {
             break;  // full
           }
         }
       },
       pool_.get(), "Error 1114 "},
  };
  for (const auto& c : cases) {
    c.setUp();
    const std::vector<std::string> was = Tables(*pool_);
    HeartbeatEnv env = env_;
    env.db = c.db;
    gavel::SetLogWriter(reports);
    osprey::Setup(records);
    saveHeartbeat(c.q, env);
    osprey::Setup(nullptr);
    gavel::SetLogWriter(gavel::Stderr());
    EXPECT_EQ(Tables(*pool_), was) << c.name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "0") << c.name;
    const std::vector<std::string> texts = reports->Texts();
    ASSERT_EQ(texts.size(), 1u) << c.name << reports->Text();
    EXPECT_NE(texts[0].find(c.error), std::string::npos) << c.name << texts[0];
    EXPECT_EQ(records->Text().find("node心跳被数据库拒绝"), std::string::npos)
        << c.name << records->Text();
    reports->Clear();
  }
}

// A master version longer than its records' column counts as none: the item writes no
// version record and keeps everything else, and the debug log says so; one of 255
// characters is written.
TEST_F(WorkerTest, AVersionPastItsColumnWritesNoRecord) {
  std::string wide;  // 255 characters of 2 bytes
  for (int c = 0; c < 255; ++c) wide += "é";
  const struct {
    std::string version;
    const char* records;
  } cases[] = {
      {std::string(256, 'v'), "rate_up"},
      {wide, "last_sys_ver,rate_up,sys_ver"},
  };
  auto records = std::make_shared<support::LogCapture>();
  osprey::Setup(records);
  osprey::Debug(true);
  for (const auto& c : cases) {
    db().Exec("DELETE FROM telemetry");
    db().Exec("UPDATE node SET updated=" + std::to_string(kStored) + " WHERE node_no=1");
    HeartbeatEnv env = env_;
    env.masterVer = [&](std::string_view, std::string_view) { return c.version; };
    saveNodeHeartbeat(Batch({Node(1, {{"app_ver", "1.0"},
                                      {"mcu_ver", "2.0"},
                                      {"rate_up", "1"},
                                      {"remark", std::to_string(c.version.size())}})}),
                      env);
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(prop ORDER BY prop) FROM telemetry"), c.records);
    EXPECT_EQ(Props(1, "remark"), std::to_string(c.version.size()));
    EXPECT_EQ(records->Text().find("移除非法sys_ver（" + std::to_string(c.version.size())) !=
                  std::string::npos,
              c.version.size() == 256)
        << records->Text();
  }
  osprey::Debug(false);
  osprey::Setup(nullptr);
}

// Rows whose stored sets are far larger than what they get (keys that the set no longer
// keeps, 1 MB each) are written in statements that the server takes: the statement that
// compares each row with its stored set carries both.
TEST_F(WorkerTest, LargeStoredSetsAreCountedInTheRowsStatement) {
  std::string stored = "{";
  for (int k = 0; k < 1'000; ++k) {
    stored += (k == 0 ? "\"" : ",\"") + ("gone_" + std::to_string(k)) + "\":\"" +
              std::string(1'000, 'x') + "\"";
  }
  stored += "}";
  std::vector<nimbus::Prop> props;
  for (int no = 10; no < 30; ++no) {
    // A row a statement: all in one would pass the packet's limit.
    db().Exec(
        "INSERT INTO node (network,node_no,serial,props,parent,created,updated) VALUES "
        "('B:5'," +
        std::to_string(no) + ",'SN-" + std::to_string(no) + "','" + stored + "',0,1," +
        std::to_string(kStored) + ")");
    props.push_back(Node(no, {{"remark", "r" + std::to_string(no)}}));
  }
  saveNodeHeartbeat(Batch(props), env_);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node WHERE node_no>=10 AND "
                   "JSON_VALUE(props,'$.remark')=CONCAT('r',node_no) AND "
                   "JSON_VALUE(props,'$.gone_0') IS NULL"),
            "20");
}

// The tables a batch leaves, whether it is written as one statement per record and per item
// in turn or in the batch's few statements: later items of a node win, its parent is the last
// one given, a record of one identity replaces an earlier one, and a refused record leaves
// nothing of its item.
TEST_F(WorkerTest, BatchedWritesLeaveWhatWritesPerItemLeave) {
  const std::int64_t t = kStored;
  std::vector<nimbus::Prop> many;
  for (int no = 10; no < 90; ++no) {
    many.push_back(Node(no, {{"channels", std::to_string(no)},
                             {"rate_up", "1"},
                             {"rate_down", "2"},
                             // Values at their bound, two of them: 1.3 MB in all.
                             {"node_name", std::string(8'192, 'n')},
                             {"remark", std::string(8'192, 'r')}}));
  }
  const struct {
    const char* name;
    std::vector<nimbus::Prop> props;
  } cases[] = {
      {"repeated nodes",
       {Node(1, {{"_parent", "3"}, {"node_name", "a"}, {"rate_up", "1"}}, t + 1'000),
        Node(2, {{"online", "1"}}, t + 1'000),
        Node(1, {{"node_name", "b"}, {"rate_up", "2"}, {"runtime_id", "77"}}, t + 2'000),
        Node(1, {{"node_name", "c"}}, t - 1),
        Node(1, {{"_parent", "-5"}, {"remark", "r"}}, t + 3'000)}},
      {"locked keys",
       {Node(2, {{"node_name", "x"}, {"remark", "y"}}), Node(2, {{"node_name", "z"}}, t + 90'000)}},
      {"changed channels and versions",
       {Node(1, {{"channels", "40,36"}, {"app_ver", "1.0.0"}, {"mcu_ver", "2.0.0"}}),
        Node(1, {{"channels", "44"}, {"app_ver", "3.0.0"}, {"mcu_ver", "2.0.0"}}, t + 70'000),
        Node(2, {{"channels", "36"}, {"app_ver", "9.9.9"}, {"mcu_ver", "2.0.0"}})}},
      {"refused record",
       {Node(2, {{"node_name", "two"}, {"rate_up", "1"}}), Node(1, {{"rate_up", "fast"}})}},
      {"more than one statement holds", many},
  };
  caches_->propLockCache.Set("SN-2", std::make_shared<const set::Set>(set::Set{"node_name"}),
                             std::chrono::seconds(30));
  std::string seed =
      "INSERT INTO node (network,node_no,serial,props,parent,created,updated) VALUES ";
  for (int no = 10; no < 90; ++no) {
    seed += (no == 10 ? "" : ",") + std::string("('B:5',") + std::to_string(no) + ",'SN-" +
            std::to_string(no) + "','{}',0,1," + std::to_string(t) + ")";
  }
  db().Exec(seed);
  db().Exec(
      "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES "
      "('SN-1',0,'system','last_channels','36,40',0,-1,'A','system'),"
      "('SN-1',0,'system','last_sys_ver','M-1.0.0',0,-1,'A','system')");
  db().Exec("CREATE TABLE node_was AS SELECT * FROM node");
  db().Exec("CREATE TABLE telemetry_was AS SELECT * FROM telemetry");
  for (const auto& c : cases) {
    db().Exec("DELETE FROM node");
    db().Exec("INSERT INTO node SELECT * FROM node_was");
    db().Exec("DELETE FROM telemetry");
    db().Exec("INSERT INTO telemetry SELECT * FROM telemetry_was");
    const heartQue q = Batch(c.props, false);

    std::vector<std::string> perItem;
    EXPECT_THROW(tabula::Begin(*pool_,
                               [&](tabula::Tx& tx) {
                                 for (const nodeItemWrite& w : planNodeItems(q, env_)) {
                                   tx.Exec("SAVEPOINT item");
                                   const gavel::Error refused = gavel::Catch([&] {
                                     for (const telemetry::Rec& r : w.recs) {
                                       if (gavel::Error err = r.Commit(tx)) gavel::Raise(err);
                                     }
                                     if (!w.row) return;
                                     tabula::Exec(tx,
                                                  "UPDATE node SET updated=?, props=?, "
                                                  "parent=IF(?<-1, parent, ?) "
                                                  "WHERE network=? AND node_no=?",
                                                  w.beat, w.props, w.parent, w.parent, q.network,
                                                  w.number);
                                   });
                                   if (refused) tx.Exec("ROLLBACK TO SAVEPOINT item");
                                 }
                                 perItem = Tables(tx);
                                 gavel::Raise("undone");
                               }),
                 gavel::Failure)
        << c.name;

    EXPECT_FALSE(gavel::Catch([&] { saveNodeHeartbeat(q, env_); })) << c.name;
    EXPECT_EQ(Tables(*pool_), perItem) << c.name;
  }
  db().Exec("DROP TABLE node_was, telemetry_was");
}

// A batch that meets a node's row held by an edit waits for the edit, then merges into the
// row as the edit left it, whatever the edit changed: the edit's keys and serial stay, and so
// does a key that the edit locked while it held the row; the batch's other keys are written,
// and its channels compare with the last value of the serial that the row now holds.
TEST_F(WorkerTest, ABatchWritesOnTheRowAsAnEditLeftIt) {
  db().Exec("CREATE TABLE node_was AS SELECT * FROM node");
  struct Case {
    const char* name;
    const char* edit;
    const char* lock;  // the serial whose board_model the edit locks, or none
    bool network;      // whether the edit takes its network's row first, as deletions do
    const char* want;  // node_name board_model remark online | serials of last_channels
  };
  const Case cases[] = {
      {"serial and properties",
       "UPDATE node SET serial='SN-1b', "
       "props=JSON_SET(props,'$.node_name','edited','$.board_model','m2') WHERE node_no=1",
       "SN-1b", false, "edited m2 beat 1 | SN-1,SN-1b"},
      {"a lock and the revision alone", "UPDATE node SET rev=rev+1 WHERE node_no=1", "SN-1", false,
       "one NULL beat 1 | SN-1"},
      {"the set alone",
       "UPDATE node SET props=JSON_SET(props,'$.node_name','edited') WHERE node_no=1", nullptr,
       false, "edited beat beat 1 | SN-1"},
      {"the row deleted", "DELETE FROM node WHERE node_no=1", nullptr, true, "NULL | SN-1"},
  };
  const std::string waits =
      "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST "
      "p ON p.ID=t.trx_mysql_thread_id WHERE t.trx_state='LOCK WAIT' AND p.DB='" +
      schema() + "'";
  for (const Case& c : cases) {
    db().Exec("DELETE FROM node");
    db().Exec("INSERT INTO node SELECT * FROM node_was");
    db().Exec("DELETE FROM telemetry");
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES "
        "('SN-1',0,'system','last_channels','44',0,-1,'A','system')");
    caches_->propLockCache.Clear();

    support::Connection edit(address());
    edit.Exec("START TRANSACTION");
    if (c.network) edit.Query("SELECT name FROM network WHERE name='B:5' FOR UPDATE");
    edit.Query("SELECT props FROM node WHERE serial='SN-1' FOR UPDATE");
    std::thread batch([&] {
      saveNodeHeartbeat(
          Batch({Node(
              1,
              {{"board_model", "beat"}, {"remark", "beat"}, {"online", "1"}, {"channels", "44"}})}),
          env_);
    });
    // The server refreshes what it shows of its transactions only for a reader that waited
    // 0.1 s since its last look.
    for (int i = 0; i < 150 && Scalar(waits) != "1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(Scalar(waits), "1") << c.name;
    edit.Exec(c.edit);
    if (c.lock != nullptr) {
      caches_->propLockCache.Set(c.lock, std::make_shared<const set::Set>(set::Set{"board_model"}),
                                 std::chrono::seconds(30));
    }
    edit.Exec("COMMIT");
    batch.join();
    EXPECT_EQ(Scalar("SELECT (SELECT CONCAT_WS(' ', IFNULL(JSON_VALUE(props,'$.node_name'),"
                     "'NULL'), IFNULL(JSON_VALUE(props,'$.board_model'),'NULL'), "
                     "JSON_VALUE(props,'$.remark'), JSON_VALUE(props,'$.online')) "
                     "FROM node WHERE node_no=1)") +
                  " | " +
                  Scalar("SELECT GROUP_CONCAT(sn ORDER BY id) FROM telemetry "
                         "WHERE prop='last_channels'"),
              c.want)
        << c.name;
  }
  db().Exec("DROP TABLE node_was");
}

// A key locked by the node API is kept from heartbeats; the item's other keys are not.
TEST_F(WorkerTest, LockedKeysStayUntilTheLockEnds) {
  caches_->propLockCache.Set("SN-1", std::make_shared<const set::Set>(set::Set{"node_name"}),
                             std::chrono::seconds(30));
  saveNodeHeartbeat(Batch({Node(1, {{"node_name", "new"}, {"remark", "x"}})}), env_);
  EXPECT_EQ(Props(1, "node_name"), "one");
  EXPECT_EQ(Props(1, "remark"), "x");
  now_ += 31'000;
  saveNodeHeartbeat(Batch({Node(1, {{"node_name", "new"}}, kStored + 90'000)}), env_);
  EXPECT_EQ(Props(1, "node_name"), "new");
}

// "online" and "offline" entries name their node: network, serial, number and owner.
TEST_F(WorkerTest, OnlineChangesAreLoggedForTheNode) {
  saveNodeHeartbeat(Batch({Node(1, {{"online", "1"}}, kStored + 1'000),
                           Node(1, {{"online", "1"}}, kStored + 2'000),
                           Node(2, {{"online", "0"}}, kStored + 1'000)}),
                    env_);
  saveNodeHeartbeat(Batch({Node(1, {{"online", "0"}}, kStored + 3'000)}), env_);
  const std::vector<std::string> got = db().Column(
      "SELECT CONCAT_WS(' ', owner, net_id, net_name, node_no, node_sn, node_name, "
      "event, data) FROM syslog ORDER BY id");
  EXPECT_EQ(got, (std::vector<std::string>{"42 B:5 五号 1 SN-1 one online null",
                                           "42 B:5 五号 1 SN-1 one offline \"heartbeat\""}));
}

// One status event per gateway batch and network at most every 3 s; none for token batches.
TEST_F(WorkerTest, StatusEventOnlyForGatewayBatchesAndThrottled) {
  saveNodeHeartbeat(Batch({Node(1, {{"online", "1"}}), Node(2, {})}, false), env_);
  EXPECT_EQ(owner_->Count(), 0u);
  saveNodeHeartbeat(Batch({Node(1, {{"online", "1"}}), Node(2, {}), Node(7, {})}), env_);
  ASSERT_EQ(owner_->Count(), 1u);
  const platform::Json event = platform::ParseJson(owner_->frames[0]);
  EXPECT_EQ(event["data"].dump(),
            R"({"log:src":"statrpt","network":"B:5","offline":1,"online":1})");
  now_ += 2'000;
  saveNodeHeartbeat(Batch({Node(1, {})}), env_);
  EXPECT_EQ(owner_->Count(), 1u);
  now_ += 1'500;
  saveNodeHeartbeat(Batch({Node(1, {})}), env_);
  EXPECT_EQ(owner_->Count(), 2u);
}

// MAC addresses in lower case with ":"; a device that moves keeps its type and creation.
TEST_F(WorkerTest, DevicesUpsertedByNormalisedMac) {
  const auto dev = [](const char* node, const char* type, Map m) {
    m["_nodeid"] = node;
    m["_type"] = type;
    return Item(std::move(m));
  };
  saveDeviceHeartbeat(
      Batch({}, true,
            {dev("1", "usb",
                 {{"macaddr", "AA-BB-cc-00-11-22"}, {"device_ip", "10.0.0.7"}, {"meshin", "1"}}),
             dev("1", "net", {{"macaddr", "AA:BB:CC:00:11"}}),
             dev("1", "net", {{"macaddr", "aa:bb:cc:00:11:2g"}}),
             dev("2", "net", {{"macaddr", "00:00:00:00:00:01"}})}),
      env_);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS(' ', macaddr, node, type, ipaddr, extern) "
                   "ORDER BY id) FROM device"),
            "aa:bb:cc:00:11:22 1 usb 10.0.0.7 0,00:00:00:00:00:01 2 net  1");
  db().Exec("UPDATE device SET created=5");
  saveDeviceHeartbeat(
      Batch({}, true, {dev("2", "net", {{"macaddr", "aa:bb:cc:00:11:22"}, {"meshin", "x"}})}),
      env_);
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ', node, type, extern, created) FROM device "
                   "WHERE macaddr='aa:bb:cc:00:11:22'"),
            "2 usb 1 5");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "2");
}

// A device row the table refuses loses the batch's devices, in one statement or in several.
TEST_F(WorkerTest, ARefusedDeviceLosesTheBatchsDevices) {
  for (const int n : {1, 2, 100}) {
    std::vector<nimbus::Prop> dprops;
    for (int i = 0; i < n; ++i) {
      dprops.push_back(Item({{"_nodeid", "1"},
                             {"_type", "usb"},
                             {"macaddr", "00:00:00:00:01:" + std::to_string(10 + i % 80)},
                             {"device_ip", i == n - 1 ? std::string(65, '1') : "10.0.0.1"}}));
    }
    EXPECT_THROW(saveDeviceHeartbeat(Batch({}, true, dprops), env_), gavel::Failure) << n;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device"), "0") << n;
  }
}

// The worker saves what it takes, one batch after another; a sender returns once it is taken.
TEST_F(WorkerTest, WorkerTakesBatchesFromTheQueue) {
  platform::Channel<heartQue> queue(0);
  {
    HeartbeatWorker worker(queue, [this] { return env_; });
    worker.Start();
    ASSERT_TRUE(queue.Send(Batch({}, true)));
    ASSERT_TRUE(queue.Send(Batch({Node(2, {{"node_name", "two"}})}, false)));
    ASSERT_TRUE(queue.Send(Batch({}, false)));
    // Taken means the batch before it is saved.
    EXPECT_EQ(Props(2, "node_name"), "two");
    ASSERT_TRUE(queue.Send(Batch({Node(1, {{"node_name", "uno"}})}, false)));
  }
  // Stopping lets the batch in hand finish.
  EXPECT_EQ(Props(1, "node_name"), "uno");
}

// Many batches asking at once, past the queue's bound: every look-up is answered, each with
// its own answer or failure, and a stop after them leaves no thread behind.
TEST(VersionLookupsTest, ManyCallersAtOnce) {
  VersionLookups lookups;
  lookups.Start();
  constexpr int kCallers = 16, kEach = 200;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      std::vector<std::future<std::string>> answers;
      for (int i = 0; i < kEach; ++i) {
        std::packaged_task<std::string()> task([c, i] {
          if (i % 7 == 0) gavel::Raise("down");
          return std::to_string(c) + "/" + std::to_string(i);
        });
        answers.push_back(task.get_future());
        lookups.Run(std::move(task));
      }
      for (int i = 0; i < kEach; ++i) {
        try {
          right += answers[i].get() == std::to_string(c) + "/" + std::to_string(i) && i % 7 != 0;
        } catch (...) {
          right += i % 7 == 0;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  lookups.Stop();
  EXPECT_EQ(right.load(), kCallers * kEach);
}

}  // namespace
}  // namespace vantor
