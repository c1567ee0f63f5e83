// "/api/node" as client applications and gateways meet it: the list and its filters, creating
// and editing nodes, deleting them with everything that follows (children unassigned, status
// row reset, events on the gateway channel), and the archives of deleted nodes' data.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/zip/read.h"

namespace e2e {
namespace {

// A gateway's WebSocket subscription to "kestrel", spoken over a raw connection: the events
// it receives, in order, keep-alive pings skipped.
class GatewayEvents {
 public:
  explicit GatewayEvents(int port) : client_(port) {
    client_.Send(
        "GET /api/ws?chan=kestrel HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "User-Agent: KESTREL /2.4.1 (linux)\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += client_.ReadExactly(1);
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("no upgrade: " + head);
  }

  // The next event; throws when none comes within the client's time-out.
  platform::Json Next() {
    for (;;) {
      const std::string h = client_.ReadExactly(2);
      std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
      const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (extra > 0) {
        len = 0;
        for (const char c : client_.ReadExactly(extra))
          len = len << 8 | static_cast<unsigned char>(c);
      }
      const std::string payload = client_.ReadExactly(len);
      if ((h[0] & 0x0f) != 1) continue;  // not a text frame
      platform::Json event = platform::ParseJson(payload);
      if (event.value("subj", "") != "ping") return event;
    }
  }

 private:
  support::http::RawClient client_;
};

constexpr char kN1[] = "AP-0001-00001";
constexpr char kN2[] = "AP-0001-00002";
constexpr char kN3[] = "AP-0001-00003";
constexpr char kN4[] = "AP-0001-00004";
constexpr char kO1[] = "AP-0001-00009";

class E2eNode : public E2eNodeData {
 protected:
  void SetUp() override {
    serviceCfg_ = "banned: [\"^BAN-\"]\n";
    E2eNodeData::SetUp();
    if (IsSkipped()) return;
    central_.Route("GET", "/api/privileged", [this](const standin::Recorded& r) {
      standin::Answer a = PrivilegeFor(r, admin_);
      a.held = holdPrivilege_;
      return a;
    });
    // Every version is known: an unknown one is asked for again at every read.
    central_.Route("GET", "/api/fwver", standin::Envelope(200, "9.9"));
    db_->Exec("DELETE FROM vantor.node");
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:101'," +
              std::to_string(kPlainAccount) + ",'Net C',1,1)");
    // Newest first: N4, N3, N2, N1; O1 is another owner's.
    Node("B:100", 1, kN1, 0, 1, R"({"node_name":"n1","online":"1","node_type":"0"})", 1, 1000);
    Node("B:100", 2, kN2, 1, 1, R"({"online":"0","node_type":"1"})", 2, 2000);
    Node("B:100", 3, kN3, -1, 0, R"({"online":"1","node_type":"1"})", 3, 3000);
    Node("B:101", 1, kN4, 0, 1, R"({"node_type":"0"})", 4, 4000);
    Node("B:200", 1, kO1, 0, 1, R"({"online":"1"})", 5, 5000);
  }
  void TearDown() override {
    central_.Release();
    E2eNodeData::TearDown();
  }

  void Node(const std::string& net, int no, const std::string& serial, int parent, int root,
            const std::string& props, std::int64_t created, std::int64_t updated) {
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,root,props,created,updated) "
        "VALUES ('" +
        net + "'," + std::to_string(no) + ",'" + serial + "'," + std::to_string(parent) + "," +
        std::to_string(root) + ",'" + props + "'," + std::to_string(created) + "," +
        std::to_string(updated) + ")");
  }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql).value_or("NULL"); }
  // A POST with a form body, a DELETE with the arguments in the query.
  platform::Json Write(const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& form) {
    if (method == "DELETE") return Call(port_, method, "/api/node?" + Form(form));
    return SendForm(port_, method, "/api/node", form);
  }
  // Equal as JSON values, whatever the order of the members.
  static bool Same(const platform::Json& got, const std::string& want) {
    return nlohmann::json::parse(got.dump()) == nlohmann::json::parse(want);
  }
  static std::vector<std::string> Serials(const platform::Json& list) {
    std::vector<std::string> out;
    for (const platform::Json& n : list) out.push_back(n["serial"]);
    return out;
  }

  std::atomic<bool> holdPrivilege_{false};  // read by the stand-in's threads
};

TEST_F(E2eNode, ListFiltersAndPages) {
  const struct {
    std::string query;
    std::string token;  // "" : the plain user's
    std::vector<std::string> want;
    std::int64_t total;
  } cases[] = {
      {"", "", {kN4, kN3, kN2, kN1}, 4},
      {"&status=-1", "", {kN3}, 1},
      {"&status=0", "", {kN4, kN2}, 2},
      {"&status=1", "", {kN1}, 1},
      {"&status=0&props=online:1", "", {kN4, kN2}, 2},
      {"&root=0", "", {kN4, kN3, kN2, kN1}, 4},
      {"&root=1", "", {kN4, kN2, kN1}, 3},
      {"&updated=2500", "", {kN4, kN3}, 2},
      {"&updated=0", "", {kN4, kN3, kN2, kN1}, 4},
      {"&network=B:101", "", {kN4}, 1},
      {"&props=node_name:n1", "", {kN1}, 1},
      {"&props=node_name:", "", {}, 0},
      {"&props=color:red", "", {kN4, kN3, kN2, kN1}, 4},
      {"&perpage=2&page=2", "", {kN2, kN1}, 4},
      {"&serial=ap-0001-9", "", {}, 0},
      {"&serial=ap-0001-9&all=true", "", {kO1}, 1},
      {"&all=true", "", {kN4, kN3, kN2, kN1}, 4},
      {"", OpsToken(), {kO1, kN4, kN3, kN2, kN1}, 5},
  };
  for (const auto& c : cases) {
    const platform::Json r =
        GetJson(port_, "/api/node?t=" + (c.token.empty() ? plain_ : c.token) + c.query);
    ASSERT_EQ(r["code"], 200) << c.query << r.dump();
    EXPECT_EQ(Serials(r["data"]["list"]), c.want) << c.query;
    EXPECT_EQ(r["data"]["total"], c.total) << c.query;
  }

  // One node as the list writes it; a stored online mark of a node that is not networked
  // reads "0".
  const platform::Json n3 =
      GetJson(port_, "/api/node?t=" + plain_ + "&status=-1")["data"]["list"][0];
  EXPECT_TRUE(Same(n3, R"({"created":3,"device_count":0,"network":"B:100",
      "node_no":3,"owner":13800000002,"owner_login":"p","owner_name":"普通","parent":-1,
      "props":{"node_type":"1","online":"0","sys_ver":"9.9"},"rev":0,"root":0,
      "serial":"AP-0001-00003","updated":3000})"))
      << n3;
  const std::string empty = support::http::RoundTrip(port_, "GET /api/node?t=" + plain_ +
                                                                "&network=B:999 HTTP/1.1\r\n"
                                                                "Host: x\r\n\r\n")
                                .body;
  EXPECT_NE(empty.find("\"list\": [],"), std::string::npos) << empty;
  EXPECT_TRUE(Same(platform::ParseJson(empty)["data"], R"({"list":[],"total":0})"));

  // The rule is the message, the checker's failure the data.
  const struct {
    std::string query;
    std::string rule;
    std::string failure;
  } refused[] = {
      {"&status=2", "-1=未组网；0=离线；1=在线", "value (2) is not allowed"},
      {"&network=B:x", "形如'B:10086'", "network的值（B:x）不符合格式要求"},
      {"&serial=nope", "符合NIMBUS序列号规范", "invalid serial"},
      {"&root=65536", "取值范围0~65535", "value (65536) greater than max (65535)"},
      {"&perpage=101", "1~100", "value (101) greater than max (100)"},
      {"&props=" + nimbus::QueryEscape("a b:1"), "格式：key1:val1,key2:val2,...",
       "key format error"},
  };
  for (const auto& c : refused) {
    const platform::Json r = GetJson(port_, "/api/node?t=" + plain_ + c.query);
    EXPECT_EQ(r["code"], 400) << c.query;
    EXPECT_EQ(r["mesg"], c.rule) << c.query;
    EXPECT_TRUE(r["data"].get<std::string>().starts_with(c.failure)) << c.query << r.dump();
  }
  EXPECT_EQ(GetJson(port_, "/api/node?t=bogus")["code"], 401);
}

// A write does not evict cached pages: a page read again within its two seconds is the
// same.
TEST_F(E2eNode, ListPagesLiveTwoSeconds) {
  const std::string target = "/api/node?t=" + plain_ + "&network=B:101";
  const auto start = std::chrono::steady_clock::now();
  const platform::Json before = GetJson(port_, target)["data"];
  ASSERT_EQ(Write("POST", {{"t", plain_},
                           {"network", "B:101"},
                           {"serial", "AP-0001-00010"},
                           {"props", "node_type:1"}})["code"],
            200);
  const platform::Json again = GetJson(port_, target)["data"];
  if (std::chrono::steady_clock::now() - start < 1500ms) {
    EXPECT_EQ(again, before);
  }
  EXPECT_TRUE(Eventually([&] { return GetJson(port_, target)["data"]["total"] == 2; }));
}

TEST_F(E2eNode, CreateUpdateAndRefusals) {
  GatewayEvents events(port_);
  const auto post = [&](std::vector<std::pair<std::string, std::string>> form) {
    form.insert(form.begin(), {"t", plain_});
    return Write("POST", form);
  };

  // A new node takes the lowest free number, with revision 0.
  platform::Json r = post({{"network", "B:100"},
                           {"serial", "ap-0001-5"},
                           {"props", "node_type:1,node_name:five,color:red"},
                           {"lock", "0"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["data"], platform::Json::parse(R"({"node_no":4})"));
  platform::Json e = events.Next();
  EXPECT_EQ(e["chan"], "kestrel");
  EXPECT_EQ(e["subj"], "node");
  EXPECT_EQ(e["data"]["log:src"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  e["data"].erase("log:src");
  EXPECT_TRUE(Same(e["data"], R"({"action":"update","network":"B:100",
      "node_no":4,"serial":"AP-0001-00005","props":{"node_name":"five","node_type":"1"},
      "log:api":"POST /api/node","log:uid":"13800000002"})"))
      << e;
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ',node_no,rev,JSON_VALUE(props,'$.node_name'),"
                   "JSON_EXTRACT(props,'$.color') IS NULL) FROM vantor.node "
                   "WHERE serial='AP-0001-00005'"),
            "4 0 five 1");

  // An update needs a newer revision; it keeps node_type and answers the stored number.
  r = post(
      {{"network", "B:100"}, {"serial", kN2}, {"rev", "10"}, {"props", "node_type:0,remark:r1"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["data"]["node_no"], 2);
  e = events.Next();
  EXPECT_EQ(e["data"]["node_no"], 2);
  EXPECT_TRUE(Same(e["data"]["props"], R"({"node_type":"1","online":"0","remark":"r1",
      "sys_ver":"9.9"})"))
      << e;
  EXPECT_EQ(Scalar("SELECT rev FROM vantor.node WHERE serial='AP-0001-00002'"), "10");

  // A stale revision stores nothing but answers and announces as the request says.
  for (const char* rev : {"10", "3"}) {
    r = post({{"network", "B:100"}, {"serial", kN2}, {"rev", rev}, {"props", "remark:r2"}});
    EXPECT_EQ(r["data"], platform::Json::parse(R"({"node_no":0})")) << rev;
    e = events.Next();
    EXPECT_EQ(e["data"]["node_no"], 0);
    EXPECT_TRUE(Same(e["data"]["props"], R"({"remark":"r2"})")) << e;
  }
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node "
                   "WHERE serial='AP-0001-00002'"),
            "r1");

  // Refusals announce nothing: the next event is the write after them.
  for (int no = 11; no <= 14; ++no) {
    ASSERT_EQ(post({{"network", "B:100"},
                    {"serial", "AP-0001-000" + std::to_string(no)},
                    {"props", "node_type:1"}})["code"],
              200);
    events.Next();
  }
  const struct {
    std::vector<std::pair<std::string, std::string>> form;
    std::string token;  // "" : the plain user's
    int code;
    std::string mesg;
  } refused[] = {
      {{{"network", "B:100"}, {"serial", "AP-0001-00020"}, {"props", "node_type:1"}},
       "",
       507,
       "网络'B:100'的节点数已经到达上限"},
      {{{"network", "B:101"}, {"serial", "ban-0001-1"}}, "", 403, "'BAN-0001-00001' is banned"},
      {{{"network", "B:999"}, {"serial", "AP-0001-00020"}}, "", 404, "未知标识：B:999"},
      {{{"network", "B:200"}, {"serial", "AP-0001-00020"}}, "", 403, "您没有操作此网络的权限"},
      {{{"network", "B:101"}, {"serial", "AP-0001-00020"}},
       OpsToken(),
       403,
       "您没有操作此网络的权限"},
      {{{"network", "B:101"}, {"serial", "AP-0001-00020"}}, "", 400, "新建节点未提供'node_type'"},
      {{{"network", "B:101"}, {"serial", "AP-0001-00020"}, {"props", "node_type:0"}},
       "",
       409,
       "网络'B:101'已经有根节点"},
      {{{"network", "B:101"}, {"serial", kN1}, {"rev", "99"}},
       "",
       423,
       "设备'AP-0001-00001'当前属于网络'B:100'，更改网络需要删除重新添加"},
      {{{"serial", "AP-0001-00020"}}, "", 400, "missing required argument 'network'"},
  };
  for (const auto& c : refused) {
    auto form = c.form;
    form.insert(form.begin(), {"t", c.token.empty() ? plain_ : c.token});
    r = Write("POST", form);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r["mesg"], c.mesg) << r.dump();
  }
  ASSERT_EQ(
      post({{"network", "B:101"}, {"serial", "AP-0001-00021"}, {"props", "node_type:1"}})["code"],
      200);
  EXPECT_EQ(events.Next()["data"]["serial"], "AP-0001-00021");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial='AP-0001-00020'"), "0");
}

// Edited keys are shielded from heartbeats for "lock" seconds (a day unless given); 0 locks
// nothing.
// Creations at once, in networks side by side and within one network, with serials
// interleaved: their locks collide in the database, and every caller still gets its node,
// each network's numbers 1 to 4 once.
TEST_F(E2eNode, ABurstOfCreationsAllSucceed) {
  constexpr int kNetworks = 4;
  constexpr int kPerNetwork = 4;
  for (int n = 0; n < kNetworks; ++n) {
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:30" +
              std::to_string(n) + "'," + std::to_string(kPlainAccount) + ",'Burst',1,1)");
  }
  std::vector<platform::Json> answers(kNetworks * kPerNetwork);
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < kNetworks * kPerNetwork; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready < kNetworks * kPerNetwork) std::this_thread::yield();
      answers[i] = Write("POST", {{"t", plain_},
                                  {"network", "B:30" + std::to_string(i % kNetworks)},
                                  {"serial", "AP-0002-" + std::to_string(10000 + i)},
                                  {"props", "node_type:1"}});
    });
  }
  for (std::thread& t : callers) t.join();
  for (const platform::Json& a : answers) EXPECT_EQ(a["code"], 200) << a.dump();
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(DISTINCT nos) FROM (SELECT GROUP_CONCAT(node_no "
                   "ORDER BY node_no) AS nos FROM vantor.node WHERE network LIKE 'B:30_' "
                   "GROUP BY network) g"),
            "1,2,3,4");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE network LIKE 'B:30_'"),
            std::to_string(kNetworks * kPerNetwork));
}

TEST_F(E2eNode, EditedKeysResistHeartbeats) {
  for (const auto& [serial, lock] :
       std::vector<std::pair<std::string, std::string>>{{kN1, ""}, {kN2, "0"}}) {
    std::vector<std::pair<std::string, std::string>> form{{"t", plain_},
                                                          {"network", "B:100"},
                                                          {"serial", serial},
                                                          {"rev", "5"},
                                                          {"props", "remark:set"}};
    if (!lock.empty()) form.emplace_back("lock", lock);
    ASSERT_EQ(Write("POST", form)["code"], 200);
  }
  for (const int no : {1, 2}) {
    const platform::Json r = GetJson(
        port_, "/api/heartbeat?netid=100&type=node&nodeid=" + std::to_string(no) +
                   "&props=" + nimbus::QueryEscape("remark:beat,rate_up:" + std::to_string(no)));
    ASSERT_EQ(r["code"], 200) << r.dump();
  }
  ASSERT_TRUE(Eventually([&] {
    return Scalar(
               "SELECT COUNT(*) FROM vantor.node WHERE JSON_VALUE(props,'$.rate_up') IN "
               "('1','2')") == "2";
  }));
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='" +
                   std::string(kN1) + "'"),
            "set");
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='" +
                   std::string(kN2) + "'"),
            "beat");
}

// An edit that is refused locks nothing: a heartbeat of the keys it named, right after it, is
// stored, whichever kind of edit it was.
TEST_F(E2eNode, RefusedEditsLockNothing) {
  const struct {
    const char* kind;
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    int nodeNo;  // in B:100
    const char* serial;
    const char* key;
  } cases[] = {
      {"node edit, name taken",
       "/api/node",
       {{"t", plain_},
        {"network", "B:100"},
        {"serial", kN2},
        {"rev", "5"},
        {"props", "node_name:n1,remark:edit"}},
       406,
       2,
       kN2,
       "remark"},
      {"bulk edit, a serial unknown",
       "/api/nodes",
       {{"t", plain_},
        {"props", std::string("serial:") + kN3 +
                      ",rev:5,remark:bulk\nserial:AP-0001-00077,rev:5,remark:bulk"}},
       404,
       3,
       kN3,
       "remark"},
      {"replacement, new serial taken",
       "/api/node/replace",
       {{"t", plain_}, {"old_sn", kN1}, {"new_sn", kN2}, {"props", "remark:replace"}},
       409,
       1,
       kN1,
       "remark"},
      {"touch, a key not settable",
       "/api/touch",
       {{"t", admin_}, {"sn", kN1}, {"props", "app_ver:7.7.7,node_name:x"}},
       400,
       1,
       kN1,
       "app_ver"},
  };
  int beat = 0;
  for (const auto& c : cases) {
    const platform::Json r = SendForm(port_, "POST", c.path, c.form);
    EXPECT_EQ(r["code"], c.code) << c.kind << ": " << r.dump();
    const std::string value = "beat" + std::to_string(++beat);
    ASSERT_EQ(
        GetJson(port_,
                "/api/heartbeat?netid=100&type=node&nodeid=" + std::to_string(c.nodeNo) +
                    "&props=" + nimbus::QueryEscape(std::string(c.key) + ":" + value))["code"],
        200)
        << c.kind;
    EXPECT_TRUE(Eventually([&] {
      return Scalar(std::string("SELECT JSON_VALUE(props,'$.") + c.key +
                    "') FROM vantor.node WHERE serial='" + c.serial + "'") == value;
    })) << c.kind;
  }
}

// Locks long enough to leave the nanosecond range hold like any other: none of them ends
// before the heartbeat that follows it.
TEST_F(E2eNode, VeryLongLocksHold) {
  const std::pair<const char*, std::string> locks[] = {
      {kN1, "9300000000"},
      {kN2, "18446744074"},  // in nanoseconds, 0.29 s past 2^64
      {kN3, "9223372036854775807"},
  };
  for (const auto& [serial, lock] : locks) {
    ASSERT_EQ(Write("POST", {{"t", plain_},
                             {"network", "B:100"},
                             {"serial", serial},
                             {"rev", "5"},
                             {"lock", lock},
                             {"props", "remark:set"}})["code"],
              200)
        << lock;
  }
  std::this_thread::sleep_for(1s);
  for (const int no : {1, 2, 3}) {
    ASSERT_EQ(GetJson(port_, "/api/heartbeat?netid=100&type=node&nodeid=" + std::to_string(no) +
                                 "&props=" + nimbus::QueryEscape("remark:beat,rate_up:7"))["code"],
              200);
  }
  ASSERT_TRUE(Eventually([&] {
    return Scalar("SELECT COUNT(*) FROM vantor.node WHERE JSON_VALUE(props,'$.rate_up')='7'") ==
           "3";
  }));
  for (const auto& [serial, lock] : locks) {
    EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.remark') FROM vantor.node WHERE serial='" +
                     std::string(serial) + "'"),
              "set")
        << lock;
  }
}

// While a save waits for the central service's answer on the master version it stamps, it
// holds neither the node's row nor a connection: a heartbeat for the node and the node's
// deletion go ahead. (The answer takes 3 s; the bound leaves room for a slow build.)
TEST_F(E2eNode, ASaveWaitingOnTheCentralServiceHoldsNoRow) {
  constexpr auto kQuick = 1500ms;
  std::atomic<int> asked{0};
  central_.Route("GET", "/api/fwver", [&](const standin::Recorded&) {
    ++asked;
    return standin::Slow(standin::Envelope(200, "9.9"), 3s);
  });
  std::atomic<bool> saved{false};
  platform::Json answer;
  std::thread saving([&] {
    answer = SendForm(port_, "POST", "/api/node",
                      {{"t", plain_},
                       {"network", "B:100"},
                       {"serial", kN1},
                       {"rev", "5"},
                       {"lock", "0"},
                       {"props", "app_ver:5.5.5,mcu_ver:6.6.6"}},
                      30s);
    saved = true;
  });
  ASSERT_TRUE(Eventually([&] { return asked == 1; }));

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(GetJson(port_, "/api/heartbeat?netid=100&type=node&nodeid=1&props=" +
                               nimbus::QueryEscape("rate_up:77"))["code"],
            200);
  while (Scalar("SELECT JSON_VALUE(props,'$.rate_up') FROM vantor.node WHERE serial='" +
                std::string(kN1) + "'") != "77" &&
         std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuick);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Write("DELETE", {{"t", plain_}, {"serial", kN1}, {"rev", "100"}})["code"], 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuick);
  EXPECT_FALSE(saved);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial='" + std::string(kN1) + "'"),
            "0");
  saving.join();
  // The node was gone when the save began: it would be a new node, which needs a type.
  EXPECT_EQ(answer["code"], 400) << answer.dump();
}

// Offsets of pages far beyond the rows saturate instead of wrapping around to a page of
// rows: 3 × (6148914691236517207 − 1) is 2 in 64 bits.
TEST_F(E2eNode, PagesFarBeyondTheRowsAreEmpty) {
  db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:102'," +
            std::to_string(kPlainAccount) + ",'Net D',1,1)");
  const struct {
    std::string target;
    std::int64_t total;
  } cases[] = {
      {"/api/node?t=" + plain_ + "&perpage=3&page=6148914691236517207", 4},
      {"/api/network?t=" + plain_ + "&limit=3&page=6148914691236517207", 3},
      {"/api/node?t=" + plain_ + "&perpage=1&page=9223372036854775807", 4},
  };
  for (const auto& c : cases) {
    const platform::Json r = GetJson(port_, c.target);
    ASSERT_EQ(r["code"], 200) << c.target << r.dump();
    EXPECT_EQ(r["data"]["list"], platform::Json::array()) << c.target << r.dump();
    EXPECT_EQ(r["data"]["total"], c.total) << c.target;
  }
}

// A version pair that the central service does not know is asked for once and logged once
// in five minutes, however often nodes carrying it are read; a failure is asked again.
TEST_F(E2eNode, UnknownVersionsAreKeptAFailureIsNot) {
  std::mutex mu;
  std::map<std::string, int> asked;
  central_.Route("GET", "/api/fwver", [&](const standin::Recorded& r) {
    const std::string vers = r.Query()["vers"].at(0);
    {
      const std::lock_guard lock(mu);
      ++asked[vers];
    }
    if (vers == "app:1.0.0,mcu:2.0.0") return standin::Envelope(404, nullptr, "unknown version");
    if (vers == "app:3.0.0,mcu:4.0.0") return standin::Envelope(500, nullptr, "fwver broken");
    return standin::Envelope(200, "9.9");
  });
  db_->Exec(R"(UPDATE vantor.node SET props='{"app_ver":"1.0","mcu_ver":"2"}' WHERE serial=')" +
            std::string(kN2) + "'");
  db_->Exec(R"(UPDATE vantor.node SET props='{"app_ver":"3","mcu_ver":"4"}' WHERE serial=')" +
            std::string(kN4) + "'");
  const auto count = [&](const std::string& vers) {
    const std::lock_guard lock(mu);
    return asked[vers];
  };
  // Each read a page of its own, so that none is answered from the list's cache.
  for (int perpage = 90; perpage < 93; ++perpage) {
    const platform::Json r =
        GetJson(port_, "/api/node?t=" + plain_ + "&perpage=" + std::to_string(perpage));
    ASSERT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(r["data"]["total"], 4);
  }
  EXPECT_EQ(count("app:1.0.0,mcu:2.0.0"), 1);
  EXPECT_EQ(count("app:3.0.0,mcu:4.0.0"), 3);
  const platform::Json n2 = GetJson(port_, "/api/node?t=" + plain_ + "&serial=" + kN2);
  EXPECT_EQ(n2["data"]["list"][0]["props"]["sys_ver"], "-") << n2.dump();
  const auto records = [&] {
    const std::string log = ReadFile(dir_.path() / "logs" / "log");
    int n = 0;
    for (std::size_t at = log.find("unknown version"); at != std::string::npos;
         at = log.find("unknown version", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return records() >= 1; }));
  std::this_thread::sleep_for(200ms);  // a record per read would be written by now
  EXPECT_EQ(records(), 1);
}

TEST_F(E2eNode, DeleteCascades) {
  // Node 3 of B:100 is the planned or actual parent of two nodes there and of two nodes of
  // another network.
  db_->Exec("UPDATE vantor.node SET parent=3 WHERE serial='" + std::string(kN2) + "'");
  db_->Exec("UPDATE vantor.node SET setpar=3 WHERE serial='" + std::string(kN1) + "'");
  db_->Exec("UPDATE vantor.node SET parent=3,setpar=3,rev=7 WHERE serial='" + std::string(kN4) +
            "'");
  db_->Exec("UPDATE vantor.node SET rev=7 WHERE serial='" + std::string(kN3) + "'");
  db_->Exec(
      "INSERT INTO vantor.netstat (name,stats,uptime,lastrpt,updated) VALUES "
      "('B:100','{}',1,99,'2026-01-01'),('B:101','{}',1,99,'2026-01-01')");
  const auto netstat = [&](const std::string& name) {
    return Scalar("SELECT CONCAT_WS(' ',lastrpt,updated) FROM vantor.netstat WHERE name='" + name +
                  "'");
  };
  GatewayEvents events(port_);
  const auto del = [&](const std::string& token, const std::string& serial,
                       const std::string& rev) {
    std::vector<std::pair<std::string, std::string>> form{{"t", token}, {"serial", serial}};
    if (!rev.empty()) form.emplace_back("rev", rev);
    return Write("DELETE", form);
  };

  // Neither an unknown serial nor a revision that is not newer deletes anything; the latter
  // still resets the network's status row.
  EXPECT_EQ(del(plain_, "AP-0001-00077", "100")["code"], 200);
  EXPECT_EQ(netstat("B:100"), "99 2026-01-01 00:00:00.000");
  for (const char* rev : {"", "7"}) {
    EXPECT_EQ(del(plain_, kN3, rev)["code"], 200) << rev;
    EXPECT_EQ(netstat("B:100"), "-1 1970-01-01 00:00:00.000") << rev;
    db_->Exec("UPDATE vantor.netstat SET lastrpt=99,updated='2026-01-01' WHERE name='B:100'");
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial='" + std::string(kN3) + "'"),
            "1");

  const platform::Json r = del(plain_, "ap-0001-3", "8");
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r.count("data"), 0u);
  platform::Json e = events.Next();
  EXPECT_EQ(e["subj"], "node");
  e["data"].erase("log:src");
  EXPECT_TRUE(Same(e["data"], R"({"action":"delete","network":"B:100","node_no":3,
      "serial":"AP-0001-00003","log:api":"DELETE /api/node","log:uid":"13800000002"})"))
      << e;
  const auto tree = [&](const char* serial) {
    return Scalar("SELECT CONCAT_WS(' ',parent,setpar) FROM vantor.node WHERE serial='" +
                  std::string(serial) + "'");
  };
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial='" + std::string(kN3) + "'"),
            "0");
  EXPECT_EQ(tree(kN1), "0 0");
  EXPECT_EQ(tree(kN2), "-1 0");
  EXPECT_EQ(tree(kN4), "3 3");
  EXPECT_EQ(netstat("B:100"), "-1 1970-01-01 00:00:00.000");
  EXPECT_EQ(netstat("B:101"), "99 2026-01-01 00:00:00.000");
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ',event,node_no,node_sn) FROM vantor.syslog"),
            "delete 3 AP-0001-00003");
  // The freed number goes to the next new node.
  EXPECT_EQ(Write("POST", {{"t", plain_},
                           {"network", "B:100"},
                           {"serial", "AP-0001-00030"},
                           {"props", "node_type:1"}})["data"]["node_no"],
            3);
}

// Another owner's node goes only for a privileged caller, and the central service is asked
// without the node's row held: the owner's own edit goes on meanwhile.
TEST_F(E2eNode, DeleteOfAnotherOwnersNode) {
  GatewayEvents events(port_);
  platform::Json r = Write("DELETE", {{"t", plain_}, {"serial", kO1}, {"rev", "9"}});
  EXPECT_EQ(r["code"], 403);
  EXPECT_EQ(r["mesg"], "节点'AP-0001-00009'不属于当前用户");

  holdPrivilege_ = true;
  std::thread deleting([&] {
    r = Write("DELETE", {{"t", admin_}, {"serial", kN1}, {"rev", "100"}});
  });
  ASSERT_TRUE(Eventually([&] { return central_.Holding() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Write("POST", {{"t", plain_},
                           {"network", "B:100"},
                           {"serial", kN1},
                           {"rev", "50"},
                           {"props", "remark:meanwhile"}})["code"],
            200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(events.Next()["data"]["action"], "update");
  central_.Release();
  deleting.join();
  EXPECT_EQ(r["code"], 200) << r.dump();
  const platform::Json e = events.Next();
  EXPECT_EQ(e["data"]["action"], "delete");
  EXPECT_EQ(e["data"]["log:uid"], std::to_string(kAdminAccount));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial='" + std::string(kN1) + "'"),
            "0");
}

// A deleted node's telemetry, statistics and raw frame files end up in one archive; without
// the archive folder, or when the archive cannot be finished, everything stays.
TEST_F(E2eNode, DeletedNodesDataMovesIntoAnArchive) {
  const fs::path deleted = dir_.path() / "back" / "deleted";
  const auto rows = [&](const std::string& sn) {
    db_->Exec(
        "INSERT INTO vantor.telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) VALUES "
        "('" +
        sn + "',1,'ap','rate_up','',7,0,'S','s1')");
    db_->Exec("INSERT INTO vantor.stats_traffic (sn,at,agg,rate_u,rate_d,chans,sids) VALUES ('" +
              sn + "','202605011000',5,10,20,'1','x')");
    fs::create_directories(dir_.path() / "store" / "wbl2c" / sn);
    std::ofstream(dir_.path() / "store" / "wbl2c" / sn / "20260501.log") << "- frame: 1\n";
  };
  const auto count = [&](const std::string& sn) {
    return Scalar("SELECT (SELECT COUNT(*) FROM vantor.telemetry WHERE sn='" + sn +
                  "')+(SELECT COUNT(*) FROM vantor.stats_traffic WHERE sn='" + sn + "')");
  };
  const auto archives = [&] {
    std::vector<fs::path> found;
    for (const auto& a : fs::directory_iterator(deleted)) found.push_back(a.path());
    return found;
  };
  rows(kN1);
  ASSERT_EQ(Write("DELETE", {{"t", plain_}, {"serial", kN1}, {"rev", "1"}})["code"], 200);
  ASSERT_TRUE(Eventually([&] { return count(kN1) == "0"; }));
  // The rows go only once their archive is whole.
  const std::vector<fs::path> first = archives();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].filename().string().starts_with(std::string(kN1) + "-"));
  const std::vector<support::ZipMember> members = support::ReadZip(first[0]);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "telemetry.json");
  EXPECT_EQ(platform::ParseJson(members[0].data)[0]["val_n"], "7");
  EXPECT_EQ(members[1].name, "stats_traffic.json");
  EXPECT_EQ(members[2].name, "logs/20260501.log");
  EXPECT_EQ(members[2].data, "- frame: 1\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "store" / "wbl2c" / kN1 / "20260501.log"));

  // The serial comes back and goes again, maybe within the same second: a second archive.
  ASSERT_EQ(
      Write(
          "POST",
          {{"t", plain_}, {"network", "B:100"}, {"serial", kN1}, {"props", "node_type:1"}})["code"],
      200);
  ASSERT_EQ(Write("DELETE", {{"t", plain_}, {"serial", kN1}, {"rev", "1"}})["code"], 200);
  ASSERT_TRUE(Eventually([&] {
    std::size_t whole = 0;
    for (const fs::path& a : archives()) {
      try {
        whole += support::ReadZip(a).size() == (a == first[0] ? 3 : 0);
      } catch (const std::runtime_error&) {
      }
    }
    return whole == 2;
  }));

  const auto logged = [&](const std::string& text) {
    return Eventually(
        [&] { return ReadFile(dir_.path() / "logs" / "log").find(text) != std::string::npos; });
  };
  fs::remove_all(deleted);
  rows(kN2);
  ASSERT_EQ(Write("DELETE", {{"t", plain_}, {"serial", kN2}, {"rev", "1"}})["code"], 200);
  ASSERT_TRUE(logged("create " + deleted.string()));
  EXPECT_EQ(count(kN2), "2");
  EXPECT_TRUE(fs::exists(dir_.path() / "store" / "wbl2c" / kN2 / "20260501.log"));

  // A backup that fails once its archive is begun leaves neither the archive nor a descriptor
  // of it.
  fs::create_directories(deleted);
  rows(kN3);
  const fs::path gone = dir_.path() / "store" / "wbl2c" / kN3 / "20260502.log";
  fs::create_symlink(dir_.path() / "gone", gone);
  ASSERT_EQ(Write("DELETE", {{"t", plain_}, {"serial", kN3}, {"rev", "1"}})["code"], 200);
  ASSERT_TRUE(logged("archive: open " + gone.string()));
  EXPECT_EQ(count(kN3), "2");
  EXPECT_TRUE(fs::exists(dir_.path() / "store" / "wbl2c" / kN3 / "20260501.log"));
  EXPECT_EQ(archives(), std::vector<fs::path>{});
  std::vector<std::string> open;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(service_->Pid()) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(deleted.string() + "/")) open.push_back(target);
  }
  EXPECT_EQ(open, std::vector<std::string>{});
}

// The node goes on sending while its data moves into the archive: new records, and new
// values of records that are being archived. Every row ends in exactly one of the archive
// and the table, no record written is lost, and a record in the table holds the last value
// written.
TEST_F(E2eNode, RowsWrittenDuringABackupEndInTheArchiveOrTheTable) {
  constexpr int kRows = 100000;
  const std::string sn = kN1;
  db_->Exec(
      "INSERT INTO vantor.telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) SELECT '" +
      sn + "',1,'ap','rate_up','',0,0,'S',CONCAT('s',seq) FROM vantor.seq_1_to_" +
      std::to_string(kRows));
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  // session -> the values written, in order; the records archived start at 0.
  std::map<std::string, std::vector<std::int64_t>> written;
  std::vector<std::string> failures;
  std::atomic<int> deadlocks{0};
  std::mutex mu;
  // The service's own upsert of records, from a writer of its own.
  const auto writer = [&](const std::function<std::vector<std::string>(int)>& sessions,
                          const std::function<std::int64_t(int)>& value) {
    return std::thread([&, sessions, value] {
      try {
        support::Connection c(*address_);
        for (int round = 1; !stop; ++round) {
          const std::vector<std::string> batch = sessions(round);
          std::string sql =
              "INSERT INTO vantor.telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) "
              "VALUES ";
          for (std::size_t i = 0; i < batch.size(); ++i) {
            sql += (i == 0 ? "('" : ",('") + sn + "',2,'ap','rate_up',''," +
                   std::to_string(value(round)) + ",0,'S','" + batch[i] + "')";
          }
          try {
            c.Exec(
                sql +
                " ON DUPLICATE KEY UPDATE at=VALUES(at),val_s=VALUES(val_s),val_n=VALUES(val_n)");
          } catch (const std::runtime_error& e) {
            // A new value that meets the deletion of its very row may be refused, and is then
            // written nowhere.
            if (batch.size() > 1 ||
                std::string_view(e.what()).find("(1213)") == std::string_view::npos)
              throw;
            ++deadlocks;
            continue;
          }
          const std::lock_guard lock(mu);
          for (const std::string& s : batch) written[s].push_back(value(round));
          added += static_cast<int>(batch.size());
        }
      } catch (const std::runtime_error& e) {
        const std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  };
  std::vector<std::thread> writers;
  writers.push_back(writer(
      [](int round) {
        std::vector<std::string> batch;
        for (int i = 0; i < 8; ++i)
          batch.push_back("n" + std::to_string(round) + "-" + std::to_string(i));
        return batch;
      },
      [](int round) { return round; }));
  writers.push_back(writer(
      [](int round) { return std::vector<std::string>{"s" + std::to_string(1 + round % 1000)}; },
      [](int round) { return -round; }));
  while (added < 80) {
    std::this_thread::sleep_for(1ms);
    const std::lock_guard lock(mu);
    if (!failures.empty()) break;
  }
  ASSERT_EQ(Write("DELETE", {{"t", plain_}, {"serial", sn}, {"rev", "1"}})["code"], 200);
  // Done once a record that no writer touches has left the table.
  const bool done = Eventually([&] {
    return Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn='" + sn + "' AND session='s" +
                  std::to_string(kRows) + "'") == "0";
  });
  std::this_thread::sleep_for(200ms);
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_LT(deadlocks, 20);
  ASSERT_TRUE(done);

  std::vector<fs::path> archives;
  for (const auto& a : fs::directory_iterator(dir_.path() / "back" / "deleted"))
    archives.push_back(a.path());
  ASSERT_EQ(archives.size(), 1u);
  const std::vector<support::ZipMember> members = support::ReadZip(archives[0]);
  ASSERT_FALSE(members.empty());
  ASSERT_EQ(members[0].name, "telemetry.json");
  // session -> (id, value) in either place. The archive is the service's own text, read whole.
  std::map<std::string, std::pair<std::string, std::string>> archived, kept;
  for (const platform::Json& row : platform::ParseOwnJson(members[0].data))
    archived[row["session"]] = {row["id"], row["val_n"]};
  for (const support::Row& row : db_->Query("SELECT session,id,val_n FROM vantor.telemetry "
                                            "WHERE sn='" +
                                            sn + "'"))
    kept[*row[0]] = {*row[1], *row[2]};
  EXPECT_GE(archived.size(), static_cast<std::size_t>(kRows));
  std::set<std::string> ids;
  std::size_t twice = 0;
  for (const auto* place : {&archived, &kept}) {
    for (const auto& [session, row] : *place) twice += !ids.insert(row.first).second;
  }
  EXPECT_EQ(twice, 0u);
  std::size_t lost = 0, stale = 0;
  for (const auto& [session, values] : written) {
    if (const auto it = kept.find(session); it != kept.end()) {
      stale += it->second.second != std::to_string(values.back());
      continue;
    }
    const auto it = archived.find(session);
    lost += it == archived.end() || (std::find(values.begin(), values.end(),
                                               std::stoll(it->second.second)) == values.end() &&
                                     !(it->second.second == "0" && session[0] == 's'));
  }
  EXPECT_EQ(lost, 0u) << "of " << written.size() << " records written";
  EXPECT_EQ(stale, 0u);
}

}  // namespace
}  // namespace e2e
