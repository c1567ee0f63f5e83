// "/api/heartbeat" as gateways and client applications meet it: who may report for which
// network, and what a batch leaves in the node, device, telemetry and system-log tables, the
// status report and the debug log ("heartbeats.log"), with debug logging on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

class E2eHeartbeat : public E2eNodeData {
 protected:
  void SetUp() override {
    loggingCfg_ = "debug: true, ";
    E2eNodeData::SetUp();
  }

  // The envelope of a GET from loopback, with extra header lines.
  platform::Json Beat(const std::string& query, const std::string& headers = "") {
    return platform::ParseJson(
        support::http::RoundTrip(
            port_, "GET /api/heartbeat?" + query + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n")
            .body);
  }
  // The envelope of a GET sent to host, so that the service sees host as the peer.
  platform::Json BeatFrom(const std::string& host, const std::string& query) {
    const std::string got = RawFrom(
        host, port_,
        "GET /api/heartbeat?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return platform::ParseJson(got.substr(got.find("\r\n\r\n") + 4));
  }
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string q;
    for (const std::string& l : lines) q += "&props=" + nimbus::QueryEscape(l);
    return q;
  }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql).value_or("NULL"); }
  std::string Log(const std::string& name) { return ReadFile(dir_.path() / "logs" / name); }
};

// The network first, then the token and its owner, else the caller's address (every
// forwarded address included).
TEST_F(E2eHeartbeat, AccessInOrder) {
  const std::string other = OtherLocalAddress();
  const struct {
    std::string query;
    std::string headers;
    bool remote;  // from the host's other address, not loopback
    int code;
    const char* mesg;
  } cases[] = {
      {"netid=999", "", false, 404, "网络'B:999'不存在"},
      {"netid=999&t=" + plain_, "", false, 404, "网络'B:999'不存在"},
      {"netid=200&t=" + plain_, "", false, 403, "您没有操作此网络的权限"},
      {"netid=100&t=" + OpsToken(), "", false, 403, "您没有操作此网络的权限"},
      {"netid=100&t=bogus", "", false, 401, nullptr},
      {"netid=100&t=" + plain_, "", false, 200, nullptr},
      {"netid=100", "", false, 200, nullptr},
      {"netid=100", "X-Forwarded-For: 127.0.0.1\r\n", false, 200, nullptr},
      {"netid=100", "X-Forwarded-For: 10.9.8.7, 127.0.0.1\r\n", false, 403,
       "您没有使用本API的权限"},
      {"netid=100", "", true, 403, "您没有使用本API的权限"},
      {"netid=100&t=" + plain_, "", true, 200, nullptr},
      {"netid=100&parent=-1", "", false, 400, nullptr},
  };
  for (const auto& c : cases) {
    if (c.remote && other.empty()) continue;  // no second address on this host
    const platform::Json r = c.remote ? BeatFrom(other, c.query) : Beat(c.query, c.headers);
    EXPECT_EQ(r["code"], c.code) << c.query << " " << c.headers << c.remote << r.dump();
    if (c.mesg) {
      EXPECT_EQ(r["mesg"], c.mesg) << c.query << " " << c.headers << c.remote;
    }
  }
}

// A client's batch takes its "updated" and publishes nothing; a gateway's batch updates the
// nodes, adds devices and records, names the node in its "online" entry and reports the
// network's status once. The debug log never shows a password.
TEST_F(E2eHeartbeat, BatchesReachTheTables) {
  platform::Json r = Beat("netid=100&t=" + plain_ + "&updated=1700000000123&type=node" +
                          Lines({"_nodeid:3,remark:by-client"}));
  ASSERT_EQ(r["code"], 200) << r.dump();
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT updated FROM vantor.node WHERE serial='SN-C'") == "1700000000123";
  }));
  EXPECT_EQ(Log("statrpt"), "");

  r = Beat("netid=100&nodeid=1&parent=0&type=node" +
           Lines({"online:1,node_name:uno,rate_up:5,wan_wf_pwd:s3cret",
                  "_nodeid:3,_parent:1,online:0", "_type:usb,macaddr:AA-BB-CC-DD-EE-FF",
                  "_nodeid:03,remark:never", "_nodeid:1,_type:printer"}));
  ASSERT_EQ(r["code"], 200) << r.dump();
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT COUNT(*) FROM vantor.device") == "1" &&
           Scalar("SELECT parent FROM vantor.node WHERE serial='SN-C'") == "1";
  }));
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ', parent, JSON_UNQUOTE(JSON_EXTRACT(props, "
                   "'$.node_name')), JSON_UNQUOTE(JSON_EXTRACT(props, '$.wan_wf_pwd'))) "
                   "FROM vantor.node WHERE serial='SN-A'"),
            "0 uno s3cret");
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ', network, node, type, extern) FROM vantor.device "
                   "WHERE macaddr='aa:bb:cc:dd:ee:ff'"),
            "B:100 1 usb 1");
  EXPECT_EQ(Scalar("SELECT val_n FROM vantor.telemetry WHERE sn='SN-A' AND prop='rate_up'"), "5");
  EXPECT_EQ(Scalar("SELECT JSON_UNQUOTE(JSON_EXTRACT(props, '$.remark')) FROM vantor.node "
                   "WHERE serial='SN-C'"),
            "by-client");

  // The owner sees the entry, with its node.
  const platform::Json list = GetJson(port_, "/api/syslog?t=" + plain_)["data"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["event"], "online");
  EXPECT_EQ(list[0]["node_sn"], "SN-A");
  EXPECT_EQ(list[0]["node_no"], 1);
  EXPECT_EQ(list[0]["net_id"], "B:100");
  EXPECT_EQ(list[0]["net_name"], "Net A");

  ASSERT_TRUE(Eventually([&] { return !Log("statrpt").empty(); }));
  EXPECT_NE(Log("statrpt").find("B:100"), std::string::npos) << Log("statrpt");
  const std::string debug = Log("heartbeats.log");
  EXPECT_NE(debug.find("保存了B:100的2个node心跳"), std::string::npos) << debug;
  EXPECT_NE(debug.find("非法类型'printer'"), std::string::npos) << debug;
  EXPECT_NE(debug.find("wan_wf_pwd"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
}

// Within one gateway batch the later line of a node or a device wins, as it would line by
// line, and every line is counted.
TEST_F(E2eHeartbeat, LaterLinesOfOneBatchWin) {
  const platform::Json r =
      Beat("netid=100&nodeid=1&parent=0&type=node" +
           Lines({"remark:first,rate_up:1,channels:36 40", "_nodeid:3,_parent:1,rate_up:7",
                  "_type:usb,macaddr:AA-BB-CC-DD-EE-01,device_ip:10.0.0.1",
                  "remark:second,rate_up:2,channels:44",
                  "_nodeid:3,_type:net,macaddr:aa:bb:cc:dd:ee:01,device_ip:10.0.0.3,meshin:1"}));
  ASSERT_EQ(r["code"], 200) << r.dump();
  ASSERT_TRUE(Eventually([&] {
    return Scalar(
               "SELECT GROUP_CONCAT(CONCAT_WS(' ', network, node, type, ipaddr, extern)) "
               "FROM vantor.device") == "B:100 3 usb 10.0.0.3 0";
  }));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS(' ', serial, parent, JSON_UNQUOTE(JSON_EXTRACT("
                   "props, '$.remark'))) ORDER BY node_no) FROM vantor.node WHERE network='B:100' "
                   "AND node_no IN (1,3)"),
            "SN-A 0 second,SN-C 1");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS(' ', sn, prop, IF(scale<0, val_s, val_n)) "
                   "ORDER BY id) FROM vantor.telemetry WHERE src='system' OR prop='rate_up'"),
            "SN-A last_channels 44,SN-A rate_up 1,SN-C rate_up 7,SN-A rate_up 2");
  const std::string debug = Log("heartbeats.log");
  EXPECT_NE(debug.find("保存了B:100的3个node心跳"), std::string::npos) << debug;
  EXPECT_NE(debug.find("保存了B:100的2个device心跳"), std::string::npos) << debug;
}

// One request carries at most 1,024 property lines: one more and it is refused before the
// worker sees any of them.
TEST_F(E2eHeartbeat, PropertyLinesAreBounded) {
  const auto beat = [&](int lines, int from) {
    std::string form = "netid=100&nodeid=1&type=node";
    for (int i = from; i < from + lines; ++i) {
      form += "&props=" + nimbus::QueryEscape("runtime_id:" + std::to_string(i) +
                                              ",rate_up:" + std::to_string(i));
    }
    return Call(port_, "POST", "/api/heartbeat", form);
  };
  const platform::Json refused = beat(1025, 5000);
  EXPECT_EQ(refused["code"], 400) << refused.dump();
  EXPECT_EQ(refused["mesg"], "props有1025行，超过了上限1024行");
  ASSERT_EQ(beat(1024, 0)["code"], 200);
  // Batches are saved in order: once the second is in, the first would be too.
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE prop='rate_up'") == "1024";
  }));
  EXPECT_EQ(Scalar("SELECT MAX(val_n) FROM vantor.telemetry WHERE prop='rate_up'"), "1023");
}

// While the central service takes its time over a firmware version, the batch holds no row:
// the node that an earlier item of it changes can be locked meanwhile.
TEST_F(E2eHeartbeat, AVersionLookupHoldsNoRow) {
  central_.Route("GET", "/api/fwver", standin::Held(standin::Envelope(200, "9.9.9")));
  std::thread gateway([&] {
    Beat("netid=100&nodeid=1&type=node" +
         Lines({"remark:first", "_nodeid:3,app_ver:1.0,mcu_ver:2.0"}));
  });
  const auto asked = [&] {
    for (const standin::Recorded& r : central_.Requests())
      if (r.path == "/api/fwver") return true;
    return false;
  };
  EXPECT_TRUE(Eventually(asked));
  // Time for a batch that wrote its first item before waiting to get there.
  for (int i = 0; i < 20 && Scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX") == "0";
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  db_->Exec("SET SESSION innodb_lock_wait_timeout=1");
  db_->Exec("START TRANSACTION");
  EXPECT_NO_THROW(db_->Scalar("SELECT serial FROM vantor.node WHERE serial='SN-A' FOR UPDATE"));
  db_->Exec("ROLLBACK");
  central_.Release();
  gateway.join();
  EXPECT_TRUE(Eventually([&] {
    return Scalar(
               "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.remark')) FROM vantor.node WHERE "
               "serial='SN-A'") == "first" &&
           Scalar("SELECT val_s FROM vantor.telemetry WHERE sn='SN-C' AND prop='sys_ver'") ==
               "9.9.9";
  }));
}

// Edits (POST "/api/node", which locks its keys), bulk edits and replacements of a network's
// nodes while a gateway keeps sending heartbeats for every node of it (naming the edited
// node too) and two more gateways for another network: every change answered 200 stays
// until the next one, and the last ones are what the nodes hold in the end. The central
// service takes a while over the firmware version of each of the network's batches, so that
// one of them is in flight whenever an edit lands; its gateway's heartbeats are each newer
// than the last.
TEST_F(E2eHeartbeat, EditsUnderAHeartbeatStreamAreKept) {
  constexpr int kRounds = 10;
  central_.Route("GET", "/api/fwver", standin::Slow(standin::Envelope(200, "7.7.7"), 20ms));
  db_->Exec("DELETE FROM vantor.node WHERE network='B:100'");
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
      "('B:100',1,'AP-0005-00001','{}',1,1),('B:100',2,'R-start','{}',1,1),"
      "('B:100',3,'AP-0005-00003','{}',1,1)");
  std::atomic<bool> stop{false};
  std::atomic<int> beats{0};
  std::vector<std::thread> gateways;
  for (int g = 0; g < 3; ++g) {
    gateways.emplace_back([&, g] {
      support::http::RawClient client(port_, std::chrono::seconds(60));
      for (int k = 0; !stop; ++k) {
        const std::string rate = std::to_string(k);
        client.Send((g == 0
                         ? "GET /api/heartbeat?netid=100&type=node" +
                               Lines({"_nodeid:1,online:1,node_name:HB,app_ver:1.2.3,mcu_ver:4.5.6,"
                                      "rate_up:" +
                                          rate,
                                      "_nodeid:2,online:1,rate_up:" + rate,
                                      "_nodeid:3,online:1,rate_up:" + rate})
                         : "GET /api/heartbeat?netid=200&type=node" +
                               Lines({"_nodeid:1,online:1,rate_up:" + rate})) +
                    " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (platform::ParseJson(client.ReadResponse().body)["code"] == 200) ++beats;
      }
    });
  }
  const auto node = [&](int no, const char* what) {
    return Scalar("SELECT " + std::string(what) +
                  " FROM vantor.node WHERE network='B:100' AND "
                  "node_no=" +
                  std::to_string(no));
  };
  std::mutex mu;
  std::vector<std::string> lost;  // changes refused, or not found by a later read; guarded by mu
  // Each editor reads its node back on a connection of its own.
  const auto editor = [&](std::function<platform::Json(int)> change, int no, std::string column,
                          std::function<std::string(int)> want) {
    return std::thread([&, change, no, column, want] {
      support::Connection own(*address_);
      for (int i = 0; i < kRounds; ++i) {
        const platform::Json r = change(i);
        std::string wrong = r["code"] == 200 ? "" : "refused: " + r.dump();
        if (wrong.empty()) {
          std::this_thread::sleep_for(40ms);  // heartbeats in between
          const std::string got = own.Scalar("SELECT " + column +
                                             " FROM vantor.node WHERE network='B:100' AND "
                                             "node_no=" +
                                             std::to_string(no))
                                      .value_or("NULL");
          if (got != want(i)) wrong = want(i) + " -> " + got;
        }
        if (wrong.empty()) continue;
        const std::lock_guard lock(mu);
        lost.push_back(wrong);
        if (r["code"] != 200) return;
      }
    });
  };
  std::string serial = "R-start";
  std::vector<std::thread> editors;
  editors.push_back(editor(
      [&](int i) {
        return SendForm(port_, "POST", "/api/node",
                        {{"t", plain_},
                         {"network", "B:100"},
                         {"serial", "AP-0005-00001"},
                         {"rev", std::to_string(1000 + i)},
                         {"props", "node_name:E" + std::to_string(i)}},
                        30s);
      },
      1, "JSON_VALUE(props,'$.node_name')", [](int i) { return "E" + std::to_string(i); }));
  editors.push_back(editor(
      [&](int i) {
        return SendForm(port_, "POST", "/api/nodes",
                        {{"t", plain_},
                         {"props", "serial:AP-0005-00003,rev:" + std::to_string(1000 + i) +
                                       ",remark:B" + std::to_string(i)}},
                        30s);
      },
      3, "JSON_VALUE(props,'$.remark')", [](int i) { return "B" + std::to_string(i); }));
  editors.push_back(editor(
      [&](int i) {
        const std::string next = "R-" + std::to_string(i);
        platform::Json r = SendForm(port_, "POST", "/api/node/replace",
                                    {{"t", plain_},
                                     {"old_sn", serial},
                                     {"new_sn", next},
                                     {"props", "remark:R" + std::to_string(i)}},
                                    30s);
        if (r["code"] == 200) serial = next;
        return r;
      },
      2, "CONCAT(serial,' ',JSON_VALUE(props,'$.remark'))",
      [](int i) { return "R-" + std::to_string(i) + " R" + std::to_string(i); }));
  for (std::thread& t : editors) t.join();
  stop = true;
  for (std::thread& t : gateways) t.join();
  // Taken by the worker only once every batch before it is saved.
  ASSERT_EQ(Beat("netid=100")["code"], 200);
  EXPECT_GT(beats.load(), 3);
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(node(1, "JSON_VALUE(props,'$.node_name')"), "E" + last);
  EXPECT_EQ(node(2, "CONCAT(serial,' ',JSON_VALUE(props,'$.remark'))"), "R-" + last + " R" + last);
  EXPECT_EQ(node(3, "JSON_VALUE(props,'$.remark')"), "B" + last);
  // The heartbeats' own keys reached every node.
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM vantor.node WHERE network='B:100' AND "
             "JSON_VALUE(props,'$.online')='1' AND JSON_VALUE(props,'$.rate_up') IS NOT NULL"),
      "3");
}

// Heartbeats with a rate, a channel list or a run identifier that its telemetry record
// cannot hold, sent at once for networks of their own and beside another network's: each
// line loses that key alone (the debug log names it) and keeps its other keys and records,
// and so do the other lines of its request.
TEST_F(E2eHeartbeat, BadRatesLoseOnlyThemselves) {
  std::string channels;
  for (int c = 1; c <= 100; ++c) channels += std::to_string(c) + " ";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"rate_up", "abc"},
      {"rate_up", "1e400"},
      {"rate_down", "NaN"},
      {"rate_up", "0x10"},
      {"rate_up", "9223372036854775808"},
      {"rate_down", "1234567890123456789"},
      {"rate_up", "--1"},
      {"rate_down", "+-1"},
      {"rate_up", "-+1"},
      {"channels", channels},
      {"runtime_id", std::string(60, '7')},  // its session would pass 64 characters
  };
  std::string nets, nodes;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string net = "'B:" + std::to_string(300 + i) + "'";
    nets += (i ? "," : "") + ("(" + net + "," + std::to_string(kPlainAccount) + ",'t',1,1)");
    for (const int no : {1, 2}) {
      nodes += (nodes.empty() ? "" : ",") +
               ("(" + net + "," + std::to_string(no) + ",'S" + std::to_string(i) + "-" +
                std::to_string(no) + "','{}',1,1)");
    }
  }
  db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES " + nets);
  db_->Exec("INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES " +
            nodes);
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    senders.emplace_back([&, i] {
      const auto& [key, value] = bad[i];
      const std::string good = key == "rate_up" ? "rate_down" : "rate_up";
      const std::string n = std::to_string(i);
      if (Beat(
              "netid=" + std::to_string(300 + i) + "&type=node" +
              Lines({"_nodeid:1,board_model:m" + n + "," + key + ":" + value + "," + good + ":" + n,
                     "_nodeid:2,remark:r" + n + ",rate_up:7"}))["code"] == 200)
        ++answered;
    });
  }
  senders.emplace_back([&] {
    if (Beat("netid=100&type=node" + Lines({"_nodeid:3,remark:other,rate_up:5"}))["code"] == 200)
      ++answered;
  });
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(answered.load(), static_cast<int>(bad.size()) + 1);
  ASSERT_EQ(Beat("netid=100")["code"], 200);  // every batch before it is saved

  std::vector<std::pair<std::string, std::string>> logged;  // (log, what it must hold)
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const auto& [key, value] = bad[i];
    const std::string n = std::to_string(i);
    const std::string good = key == "rate_up" ? "rate_down" : "rate_up";
    const auto one = [&](const std::string& sql) { return Scalar("SELECT (" + sql + ")"); };
    const std::string props =
        "SELECT CONCAT_WS(' ',JSON_VALUE(props,'$.board_model'),"
        "JSON_VALUE(props,'$." +
        key + "')) FROM vantor.node WHERE serial='S" + n;
    EXPECT_EQ(
        one("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='S" + n + "-2'"),
        "r" + n)
        << key;
    EXPECT_EQ(one("SELECT GROUP_CONCAT(CONCAT(prop,'=',val_n)) FROM vantor.telemetry WHERE sn='S" +
                  n + "-2'"),
              "rate_up=7")
        << key;
    EXPECT_EQ(one(props + "-1'"), "m" + n) << key << " " << value;
    EXPECT_EQ(one("SELECT GROUP_CONCAT(CONCAT(prop,'=',IF(scale<0,val_s,val_n)) ORDER BY prop) "
                  "FROM vantor.telemetry WHERE sn='S" +
                  n + "-1'"),
              good + "=" + n)
        << key << " " << value;
    logged.emplace_back("heartbeats.log", "移除非法" + key + " '");
  }
  // One wait for all the records, so that a run without them ends soon.
  const auto missing = [&] {
    std::string none;
    for (const auto& [log, text] : logged) {
      if (Log(log).find(text) == std::string::npos) none += log + ": " + text + "\n";
    }
    return none;
  };
  Eventually([&] { return missing().empty(); });
  EXPECT_EQ(missing(), "");
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='SN-C'"),
            "other");

  // A fraction or an exponent is a rate that the column rounds, as it always was.
  ASSERT_EQ(Beat("netid=300&type=node" +
                 Lines({"_nodeid:2,runtime_id:9,rate_up:-1e3,rate_down:12.5"}))["code"],
            200);
  ASSERT_EQ(Beat("netid=100")["code"], 200);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(prop,'=',val_n) ORDER BY prop) FROM "
                   "vantor.telemetry WHERE sn='S0-2' AND session LIKE 'run:9@%'"),
            "rate_down=13,rate_up=-1000");
}

// Every line of a request that the database takes is kept, with a token or without: a
// node's two lines of the request's one time both reach its row, a line whose rate no
// number is loses that rate at the door, and a line whose record the database refuses (here
// against a check of the table) is dropped alone, with a log record naming it.
TEST_F(E2eHeartbeat, EveryLineTheDatabaseTakesIsKept) {
  db_->Exec("ALTER TABLE vantor.telemetry ADD CONSTRAINT small_rates CHECK (val_n < 1000)");
  db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:101'," +
            std::to_string(kPlainAccount) + ",'Net C',1,1)");
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
      "('B:100',2,'SN-D','{}',1,1),('B:101',1,'SN-E','{}',1,1),('B:101',2,'SN-F','{}',1,1),"
      "('B:101',3,'SN-G','{}',1,1)");
  const std::string lines =
      Lines({"_nodeid:1,board_model:zl1", "_nodeid:1,remark:zr6",
             "_nodeid:2,board_model:zl2,rate_up:--1", "_nodeid:3,board_model:zl3,rate_up:5000"});
  const struct {
    const char* network;
    std::string query;
    const char* serials;  // of nodes 1, 2 and 3
  } cases[] = {
      {"B:100", "netid=100&type=node", "'SN-A','SN-D','SN-C'"},
      {"B:101", "netid=101&type=node&t=" + plain_ + "&updated=1700000000123",
       "'SN-E','SN-F','SN-G'"},
  };
  for (const auto& c : cases) ASSERT_EQ(Beat(c.query + lines)["code"], 200) << c.network;
  ASSERT_EQ(Beat("netid=100")["code"], 200);  // every batch before it is saved
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS(' ', node_no, "
                     "JSON_VALUE(props,'$.board_model'), JSON_VALUE(props,'$.remark'), "
                     "JSON_VALUE(props,'$.rate_up')) ORDER BY node_no) FROM vantor.node "
                     "WHERE network='" +
                     std::string(c.network) + "'"),
              "1 zl1 zr6,2 zl2,3")
        << c.network;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn IN (" +
                     std::string(c.serials) + ")"),
              "0")
        << c.network;
  }
  const auto logged = [&] {
    const std::string log = Log("log"), debug = Log("heartbeats.log");
    for (const auto& c : cases) {
      const std::string refused =
          std::string("node心跳被数据库拒绝，已丢弃: network=") + c.network + ";";
      const std::size_t at = log.find(refused);
      if (at == std::string::npos || log.find(refused, at + 1) != std::string::npos) return false;
    }
    return log.find("zl3") != std::string::npos &&
           debug.find("移除非法rate_up '--1'") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(logged)) << Log("log");
}

// With a token, a heartbeat whose time lies more than a day ahead of the service's clock is
// refused as an argument that fails its checker is; one within the day is taken. A gateway's
// heartbeat is served at the service's time whatever its "updated" says. Sent at once, the
// refused ones leave their node taking the heartbeats that follow.
TEST_F(E2eHeartbeat, AClientsHeartbeatFromTheFutureIsRefused) {
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
      "('B:100',2,'SN-D','{}',1,1)");
  const auto millis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t now = millis();
  const struct {
    int node;
    std::string updated;
    bool token;
    int code;
  } cases[] = {
      {1, "9223372036854775807", true, 400},
      {1, std::to_string(now + 2 * 86'400'000), true, 400},
      {2, "9223372036854775807", false, 200},
      {3, std::to_string(now + 3'600'000), true, 200},
  };
  std::vector<std::thread> senders;
  std::vector<platform::Json> answers(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    senders.emplace_back([&, i] {
      const auto& c = cases[i];
      answers[i] =
          Beat("netid=100&type=node&nodeid=" + std::to_string(c.node) +
               (c.token ? "&t=" + plain_ : "") + "&updated=" + c.updated + Lines({"remark:ahead"}));
    });
  }
  for (std::thread& t : senders) t.join();
  const std::int64_t served = millis();
  // The framework's own refusal of a value past its checker's bound, for the form.
  const platform::Json checker = Beat("netid=100&nodeid=65536");
  ASSERT_EQ(checker["code"], 400) << checker.dump();
  const std::string form = checker["data"].get<std::string>();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answers[i]["code"], cases[i].code) << cases[i].updated << answers[i].dump();
    if (cases[i].code != 400) continue;
    EXPECT_EQ(answers[i]["mesg"], "不晚于服务器时间之后一天");
    // The same text, but for the argument and its values; the bound is a day past the
    // service's clock when it answered.
    std::vector<std::pair<std::size_t, std::string>> parts = {
        {form.find("nodeid"), "updated"}, {form.find("65536"), cases[i].updated}};
    const std::size_t max = form.find("65535");
    ASSERT_NE(max, std::string::npos) << form;
    std::string head = form.substr(0, max), tail = form.substr(max + 5);
    std::sort(parts.begin(), parts.end(), std::greater<>());  // the last first
    for (const auto& [at, with] : parts) {
      ASSERT_NE(at, std::string::npos) << form;
      std::string& in = at < max ? head : tail;
      const std::size_t from = at < max ? at : at - max - 5;
      in.replace(from, with == "updated" ? 6 : 5, with);
    }
    const std::string data = answers[i]["data"].get<std::string>();
    ASSERT_TRUE(data.starts_with(head) && data.ends_with(tail) &&
                data.size() > head.size() + tail.size())
        << data << " / " << form;
    const std::int64_t latest =
        std::stoll(data.substr(head.size(), data.size() - head.size() - tail.size()));
    EXPECT_GE(latest, now + 86'400'000) << data;
    EXPECT_LE(latest, served + 86'400'000) << data;
  }
  const std::string later = std::to_string(now + 1'000);
  ASSERT_EQ(Beat("netid=100&type=node&nodeid=1&t=" + plain_ + "&updated=" + later +
                 Lines({"remark:later"}))["code"],
            200);
  ASSERT_EQ(Beat("netid=100")["code"], 200);  // every batch before it is saved
  EXPECT_EQ(Scalar("SELECT CONCAT(updated,' ',JSON_VALUE(props,'$.remark')) FROM vantor.node "
                   "WHERE serial='SN-A'"),
            later + " later");
  EXPECT_EQ(Scalar("SELECT CONCAT(updated,' ',JSON_VALUE(props,'$.remark')) FROM vantor.node "
                   "WHERE serial='SN-C'"),
            cases[3].updated + " ahead");
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='SN-D'"),
            "ahead");
  const std::int64_t taken =
      std::stoll(Scalar("SELECT updated FROM vantor.node WHERE serial='SN-D'"));
  EXPECT_GE(taken, now);
  EXPECT_LE(taken, served);
}

// While the worker waits for the central service, a hundred gateways wait at the hand-over
// and the service still answers everyone else; each gateway is answered once its batch is
// taken.
TEST_F(E2eHeartbeat, WaitingGatewaysBlockNoOneElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  central_.Route("GET", "/api/fwver", [&](const standin::Recorded&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return standin::Envelope(200, "9.9.9");
  });
  const auto open = [&] {
    const std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  std::thread first(
      [&] { Beat("netid=100&nodeid=1&type=node" + Lines({"app_ver:1.0,mcu_ver:2.0"})); });
  EXPECT_TRUE(Eventually([&] {
    for (const standin::Recorded& r : central_.Requests())
      if (r.path == "/api/fwver") return true;
    return false;
  }));
  std::atomic<int> answered{0}, ok{0};
  std::vector<std::thread> gateways;
  for (int i = 0; i < 100; ++i) {
    gateways.emplace_back([&] {
      support::http::RawClient client(port_, std::chrono::seconds(120));
      client.Send("GET /api/heartbeat?netid=100&nodeid=3&type=node" + Lines({"remark:x"}) +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
      const platform::Json r = platform::ParseJson(client.ReadResponse().body);
      ++answered;
      if (r["code"] == 200) ++ok;
    });
  }
  // Each handler logs its batch just before it hands it over.
  const auto handedOver = [&] {
    const std::string log = Log("heartbeats.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("保存B:100的心跳", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const bool waiting = Eventually([&] { return handedOver() == 101; });
  EXPECT_TRUE(waiting) << handedOver();
  EXPECT_EQ(GetJson(port_, "/api/version")["code"], 200);
  EXPECT_EQ(answered.load(), 0);
  open();
  first.join();
  for (std::thread& t : gateways) t.join();
  EXPECT_EQ(ok.load(), 100);
  // The central service's answer is the node's firmware version.
  EXPECT_TRUE(Eventually([&] {
    return Scalar(
               "SELECT GROUP_CONCAT(CONCAT(prop, '=', val_s) ORDER BY prop) FROM "
               "vantor.telemetry WHERE sn='SN-A' AND prop LIKE '%sys_ver'") ==
           "last_sys_ver=9.9.9,sys_ver=9.9.9";
  })) << Scalar("SELECT GROUP_CONCAT(prop) FROM vantor.telemetry WHERE sn='SN-A'");
}

}  // namespace
}  // namespace e2e
