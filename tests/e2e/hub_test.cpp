// The dashboard as the central service meets it on the wire: admission (tokens that the
// central service confirms, refuses or fails on, the administrator role, the common
// parameters, the verb and the exact paths), the node list and detail, and node histories.
#include <ctime>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Node rows are created at this instant (ms); reports are seconds after it.
constexpr std::int64_t kCreatedMs = 1719194405000;

class E2eHub : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    standin::Answer dropped;
    dropped.drop = true;
    standin::ServeCentral(
        central_,
        {{{"c-admin", kAdminBit | kAdminAccount, "管理", "a", 2000000000, 0},
          {"c-plain", kPlainAccount, "普通", "p", 2000000000, 1},
          {"c-dev", kDevBit | kDevAccount, "开发", "d", 2000000000, 1}},
         {},
         {{"c-refused", standin::Envelope(423, nullptr, "账号已冻结")},
          {"c-broken", standin::Status(502)},
          {"c-garbled", standin::NotEnvelope()},
          {"c-dropped", dropped},
          {"c-held", standin::Held(standin::Envelope(200, {{"uid", std::to_string(kAdminBit | 9)},
                                                           {"name", "h"},
                                                           {"expire", 2000000000}}))}}});
    service_ = Start("service");
    WaitServing(*service_);
  }
  void TearDown() override {
    central_.Release();
    E2eLogin::TearDown();
  }

  void Net(const std::string& name, std::uint64_t owner, const std::string& title) {
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('" + name +
              "'," + std::to_string(owner) + ",'" + title + "',1,1)");
  }
  void Node(const std::string& net, int no, const std::string& serial, int parent,
            const std::string& props) {
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) "
        "VALUES ('" +
        net + "'," + std::to_string(no) + ",'" + serial + "'," + std::to_string(parent) + ",'" +
        props + "'," + std::to_string(kCreatedMs) + ",1)");
  }
  // A telemetry row of serial, created and updated the given seconds after kCreatedMs.
  void Telemetry(const std::string& serial, const std::string& prop, const std::string& valS,
                 std::int64_t valN, int scale, double created, double updated) {
    const auto at = [](double s) {
      return "FROM_UNIXTIME(" + std::to_string(kCreatedMs / 1000.0 + s) + ")";
    };
    db_->Exec(
        "INSERT INTO vantor.telemetry "
        "(sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) VALUES ('" +
        serial + "',0,'ap','" + prop + "','" + valS + "'," + std::to_string(valN) + "," +
        std::to_string(scale) + ",'A','s" + std::to_string(++rows_) + "'," + at(created) + "," +
        at(updated) + ")");
  }

  platform::Json Hub(const std::string& target) { return GetJson(port_, target); }

  std::unique_ptr<Child> service_;
  int rows_ = 0;
};

TEST_F(E2eHub, AdmissionCommonParametersVerbAndPath) {
  const std::string own = Login("c-admin")["data"]["token"];
  ASSERT_FALSE(own.empty());
  const std::string role = "您必须是以下角色（之一）：管理员";
  struct Case {
    std::string target;
    std::int64_t code;
    std::string mesg;       // "*": any text but the generic failure's
    std::string data = "";  // of a refused value: the checker's failure
  };
  const std::vector<Case> cases = {
      {"/api/hub/node?t=c-admin", 200, ""},
      {"/api/hub/node/stats/hist?t=c-admin&serial=x", 200, ""},
      {"/api/hub/node", 400, "missing required argument 't'"},
      {"/api/hub/node/stats/hist?t=c-admin", 400, "missing required argument 'serial'"},
      {"/api/hub/node?t=nobody", 401, "invalid token"},
      {"/api/hub/node?t=" + own, 401, "invalid token"},
      {"/api/hub/node?t=c-refused", 423, "账号已冻结"},
      {"/api/hub/node/stats/hist?t=c-refused&serial=x", 423, "账号已冻结"},
      {"/api/hub/node?t=c-broken", 500, "502 Bad Gateway"},
      {"/api/hub/node?t=c-garbled", 500, "*"},
      {"/api/hub/node?t=c-dropped", 500, "*"},
      {"/api/hub/node?t=c-plain", 403, role},
      {"/api/hub/node?t=c-dev", 403, role},
      {"/api/hub/node/stats/hist?t=c-plain&serial=x", 403, role},
      {"/api/hub/node?t=c-admin&page=0", 400, "最小为1的整数",
       "value (0) not greater than min (0) (arg: page)"},
      {"/api/hub/node?t=c-admin&limit=0", 400, "1~100之间的整数",
       "value (0) less than min (1) (arg: limit)"},
      {"/api/hub/node?t=c-admin&limit=101", 400, "1~100之间的整数",
       "value (101) greater than max (100) (arg: limit)"},
      {"/api/hub/node?t=c-admin&limit=100", 200, ""},
      {"/api/hub/node?t=c-admin&page=x", 400, "*"},
  };
  central_.ClearRequests();
  std::size_t checked = 0;
  for (const Case& c : cases) {
    const platform::Json got = Hub(c.target);
    if (c.code != 400) ++checked;
    EXPECT_EQ(got["code"], c.code) << c.target << ": " << got.dump();
    const std::string mesg = got.value("mesg", "");
    if (c.mesg == "*") {
      EXPECT_FALSE(mesg.empty()) << c.target;
      EXPECT_EQ(mesg.find("technical issue"), std::string::npos) << c.target << ": " << mesg;
    } else {
      EXPECT_EQ(mesg, c.mesg) << c.target;
    }
    if (!c.data.empty()) {
      EXPECT_EQ(got["data"], c.data) << c.target;
    }
  }
  // The central service confirms the token of every request that passed the parameters.
  std::size_t asked = 0;
  for (const standin::Recorded& r : central_.Requests()) asked += r.path == "/api/auth";
  EXPECT_EQ(asked, checked);

  // GET only, on exact paths.
  EXPECT_EQ(StatusFrom("127.0.0.1", port_, "/api/hub/node/?t=c-admin"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusFrom("127.0.0.1", port_, "/api/hub/node/detail?t=c-admin"),
            "HTTP/1.1 404 Not Found");
  const std::string post = RawFrom(
      "127.0.0.1", port_,
      "POST /api/hub/node HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nt=c-admin");
  EXPECT_EQ(post.substr(0, post.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");

  // An unreachable central service: code 500 with the error's text.
  central_.Stop();
  const platform::Json down = Hub("/api/hub/node?t=c-admin");
  EXPECT_EQ(down["code"], 500);
  const std::string why = down.value("mesg", "");
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find("technical issue"), std::string::npos) << why;
}

// Callers whose token check hangs at the central service hold only their own requests.
TEST_F(E2eHub, HeldTokenChecksDoNotHoldOtherCallers) {
  constexpr int kHeld = 12;
  std::vector<std::thread> callers;
  std::vector<std::string> got(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    callers.emplace_back([&, i] {
      try {
        support::http::RawClient client(port_, std::chrono::seconds(60));
        client.Send("GET /api/hub/node?t=c-held HTTP/1.1\r\nHost: x\r\n\r\n");
        got[i] = client.ReadResponse().body;
      } catch (const std::exception& e) {
        got[i] = e.what();
      }
    });
  }
  const bool held = Eventually([&] { return central_.Holding() == kHeld; });
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_EQ(Hub("/api/hub/node?t=c-admin")["code"], 200);
    EXPECT_EQ(Hub("/api/version")["code"], 200);
  }
  central_.Release();
  for (std::thread& t : callers) t.join();
  for (const std::string& body : got)
    EXPECT_NE(body.find("\"code\": 200,"), std::string::npos) << body;
}

TEST_F(E2eHub, NodeListPagesAndFilters) {
  Net("B:10023", 5, "Plain");
  Net("B:7", 5, "T-10023-x");
  Net("B:8", 6, "Other");
  Net("B:9", 5, "nine");
  Node("B:10023", 1, "AB-1234-00001", -1, R"({"online":"1"})");
  Node("B:9", 2, "AB-1234-10023", 1, R"({"online":"1"})");
  Node("B:7", 1, "CD-1234-00002", 0, R"({"node_type":"0"})");
  Node("B:8", 1, "CD-1234-10023", 0, R"({"online":"0"})");
  Node("B:9", 1, "EF-1234-00003", 0, R"({"online":"0"})");
  // A node whose network has no row is in no list.
  Node("B:404", 1, "GH-1234-00004", 0, "{}");

  const auto row = [](const std::string& serial, const std::string& stats,
                      const std::string& title) {
    return platform::Json{{"serial", serial}, {"stats", stats}, {"title", title}};
  };
  const platform::Json all = platform::Json::array(
      {row("AB-1234-00001", "-1", "Plain"), row("AB-1234-10023", "1", "nine"),
       row("CD-1234-00002", "", "T-10023-x"), row("CD-1234-10023", "0", "Other"),
       row("EF-1234-00003", "0", "nine")});
  struct Case {
    std::string query;      // after "t=c-admin"
    std::vector<int> rows;  // indices into all
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3, 4}, 5},
      {"&limit=2&page=2", {2, 3}, 5},
      {"&limit=2&page=3", {4}, 5},
      {"&page=2", {}, 5},
      {"&limit=100&page=9223372036854775807", {}, 5},
      {"&uid=5&query=10023", {0, 1, 2}, 3},
      {"&query=10023", {0, 1, 2, 3}, 4},
      {"&uid=6", {3}, 1},
      {"&uid=0&query=%20B:10023%20", {0}, 1},
      {"&query=ine", {1, 4}, 2},
      {"&query=B:9", {1, 4}, 2},
      {"&uid=7", {}, 0},
      {"&query=nothing", {}, 0},
  };
  for (const Case& c : cases) {
    const platform::Json got = Hub("/api/hub/node?t=c-admin" + c.query);
    ASSERT_EQ(got["code"], 200) << c.query << ": " << got.dump();
    platform::Json want = platform::Json::array();
    for (int i : c.rows) want.push_back(all[i]);
    EXPECT_EQ(got["data"], (platform::Json{{"list", want}, {"total", c.total}})) << c.query;
  }
}

TEST_F(E2eHub, NodeDetailAndHistory) {
  Net("B:9", 5, "nine");
  // The root is the last node by number whose type reads 0, a missing type included.
  Node("B:9", 3, "EF-1234-00003", 0, R"({"node_type":0,"online":"1"})");
  Node("B:9", 1, "AB-1234-00042", -1, R"({"online":"1"})");
  Node("B:9", 2, "AB-1234-00043", 3, R"({"node_type":"1"})");
  Telemetry("AB-1234-00042", "sys_uptime", "", 100, 0, 0, 1);
  Telemetry("AB-1234-00042", "sys_uptime", "", 250, 0, 5, 6);
  Telemetry("AB-1234-00042", "packet_loss", "", 3, 0, 0, 1);
  // The root's reports: "1", "1", "0", "1" for node 1, then 100 s of silence.
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 0, 10);
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 20, 30);
  Telemetry("EF-1234-00003", "node_stats", "0-1", 0, -1, 40, 50);
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 60, 70.5);
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 170.5, 180);
  const auto run = [](const std::string& stat, double from, double to) {
    return platform::Json{{"stat", stat},
                          {"created", kCreatedMs + std::llround(from * 1000)},
                          {"updated", kCreatedMs + std::llround(to * 1000)}};
  };
  const platform::Json history =
      platform::Json::array({run("1", 170.5, 180), run("0", 70.5, 170.5), run("1", 60, 70.5),
                             run("0", 40, 50), run("1", 0, 30)});

  std::tm tm{};
  const std::time_t created = kCreatedMs / 1000;
  localtime_r(&created, &tm);
  char local[32];
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);

  // A lower-case serial with blanks and a short sequence names the node's canonical serial.
  const platform::Json detail = Hub("/api/hub/node?t=c-admin&uid=5&serial=%20ab-1234-42%20");
  ASSERT_EQ(detail["code"], 200) << detail.dump();
  EXPECT_EQ(
      detail["data"],
      (platform::Json{{"base",
                       {{"serial", "AB-1234-00042"},
                        {"node_stats", "-1"},
                        {"node_type", "1"},
                        {"network", "nine"},
                        {"created", local}}},
                      {"log", history},
                      {"inspect", {{"ap_uptime", 250}, {"packet_loss", 3}, {"mcu_uptime", 0}}}}));
  const platform::Json root = Hub("/api/hub/node?t=c-admin&serial=EF-1234-3");
  EXPECT_EQ(root["data"]["base"]["node_stats"], "1");
  EXPECT_EQ(root["data"]["base"]["node_type"], "0");
  EXPECT_EQ(root["data"]["log"], platform::Json::array({run("1", 170.5, 180), run("0", 70.5, 170.5),
                                                        run("1", 0, 70.5)}));
  const platform::Json silent = Hub("/api/hub/node?t=c-admin&serial=AB-1234-00043");
  EXPECT_EQ(silent["data"]["base"]["node_stats"], "0");
  EXPECT_EQ(
      silent["data"]["log"],
      platform::Json::array({run("-", 170.5, 180), run("0", 70.5, 170.5), run("-", 0, 70.5)}));

  struct Refusal {
    std::string query;
    std::int64_t code;
    std::string mesg;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"&serial=AB-1234-00009", 404, "节点'AB-1234-00009'不存在"},
           {"&uid=6&serial=AB-1234-00042", 403, "节点'AB-1234-00042'不属于当前用户"},
           {"&serial=not-a-serial", 500,
            "Request failed due to a technical issue. Please retry later or contact support."}}) {
    const platform::Json got = Hub("/api/hub/node?t=c-admin" + c.query);
    EXPECT_EQ(got["code"], c.code) << c.query;
    EXPECT_EQ(got.value("mesg", ""), c.mesg) << c.query;
  }

  // The history endpoint: the serial as written; another letter case exists, yet finds none.
  EXPECT_EQ(Hub("/api/hub/node/stats/hist?t=c-admin&serial=AB-1234-00042")["data"], history);
  EXPECT_EQ(Hub("/api/hub/node/stats/hist?t=c-admin&serial=ab-1234-00042")["data"],
            platform::Json::array());
  EXPECT_EQ(Hub("/api/hub/node/stats/hist?t=c-admin&serial=AB-1234-00009")["data"],
            platform::Json::array());
}

}  // namespace
}  // namespace e2e
