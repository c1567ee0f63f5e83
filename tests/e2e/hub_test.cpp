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
    // GTEST_SKIP in the base SetUp returns from that function alone; without this check the rest
    // would run on a fixture whose base setup was cut short.
    if (IsSkipped()) return;
    standin::Answer dropped;
    dropped.drop = true;
    // Three tokens are confirmed and differ in role; five others make the check itself go wrong or
    // stall: a refusal, an HTTP error, a body that is no envelope, a connection dropped
    // unanswered, and a reply held until Release. The held one carries the administrator bit, so
    // its callers are admitted once it is let go. The script is in place before the dashboard
    // starts.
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
    // Without this wait the first request of a test could reach a port on which nothing listens
    // yet.
    WaitServing(*service_);
  }
  void TearDown() override {
    // A test that ends early may leave replies held; they are let go before the base class takes
    // its own parts down.
    central_.Release();
    E2eLogin::TearDown();
  }

  // The arguments are pasted into the SQL text as they are, so they must hold no single quote. The
  // creation time is the constant 1; a test that depends on a network's age inserts its own rows
  // instead.
  void Net(const std::string& name, std::uint64_t owner, const std::string& title) {
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('" + name +
              "'," + std::to_string(owner) + ",'" + title + "',1,1)");
  }
  // parent is -1, 0 or a node number, and props is JSON text. Like Net it does no quoting. The
  // fixed creation instant lets the detail test compute the expected "created" text.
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
    // The database turns epoch seconds into its session's local time. std::to_string writes six
    // decimals, so half seconds survive: for s = 70.5 the argument is 1719194475.500000.
    const auto at = [](double s) {
      return "FROM_UNIXTIME(" + std::to_string(kCreatedMs / 1000.0 + s) + ")";
    };
    // The counter gives every row a session of its own, so two reports alike in serial and
    // property still differ and are separate rows.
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
  // The dashboard's own login issues this token for the same administrator. The hub paths must
  // still refuse it with 401, just like the made-up "nobody", because they accept the central
  // service's tokens and not the dashboard's.
  const std::string own = Login("c-admin")["data"]["token"];
  ASSERT_FALSE(own.empty());
  const std::string role = "您必须是以下角色（之一）：管理员";
  struct Case {
    std::string target;
    std::int64_t code;
    std::string mesg;       // "*": any text but the generic failure's
    std::string data = "";  // of a refused value: the checker's failure
  };
  // The code tells which step stopped a request: 400 the parameters, 401 or 423 the token, 500 a
  // failed check, 403 the role. A developer is no administrator here, hence 403 for c-dev. The
  // limits are probed on both sides of the edge: 0 and 101 are refused, 100 passes.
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
  // The login above may have asked the central service too; the count below must start from zero.
  central_.ClearRequests();
  std::size_t checked = 0;
  for (const Case& c : cases) {
    const platform::Json got = Hub(c.target);
    // A 400 comes before the token is checked, so those cases must cause no question to the
    // central service. Of the 19 cases 13 have another code.
    if (c.code != 400) ++checked;
    EXPECT_EQ(got["code"], c.code) << c.target << ": " << got.dump();
    const std::string mesg = got.value("mesg", "");
    // The wording of these errors is left open; what matters is that some text arrives and that it
    // is not the generic "technical issue" sentence that hides the cause.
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
  // The central service confirms the token of every request that passed the parameters. The
  // client tries a request once more when a reused keep-alive connection dies unanswered, so
  // the dropped one may come twice.
  std::size_t asked = 0, dropped = 0;
  for (const standin::Recorded& r : central_.Requests()) {
    if (r.path != "/api/auth") continue;
    // The token may travel in the query or in the body, so both are searched. A request without
    // "c-dropped" counts as asked, one with it as dropped.
    ++((r.target + r.body).find("c-dropped") == std::string::npos ? asked : dropped);
  }
  // The 13 checked cases include the dropped one, which is counted apart: asked must be 12, and
  // the 1 stands for that case however often it was sent.
  EXPECT_EQ(asked + 1, checked);
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, 2u);

  // GET only, on exact paths.
  EXPECT_EQ(StatusFrom("127.0.0.1", port_, "/api/hub/node/?t=c-admin"), "HTTP/1.1 404 Not Found");
  // A path beneath a served one is not taken for it, even with a valid token.
  EXPECT_EQ(StatusFrom("127.0.0.1", port_, "/api/hub/node/detail?t=c-admin"),
            "HTTP/1.1 404 Not Found");
  // The body "t=c-admin" is 9 bytes long and holds a valid administrator token, so the refusal can
  // be due to the verb alone.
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
  // Enough callers that a small pool of workers, each blocked on one token check, would run out
  // before the other requests are served.
  constexpr int kHeld = 12;
  std::vector<std::thread> callers;
  // Sized before the threads start and not resized afterwards: each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> got(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is taken by reference
    // and outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole process. Its text is stored
      // in place of the body, and the check for code 200 at the end then reports it.
      try {
        support::http::RawClient client(port_, std::chrono::seconds(60));
        client.Send("GET /api/hub/node?t=c-held HTTP/1.1\r\nHost: x\r\n\r\n");
        got[i] = client.ReadResponse().body;
      } catch (const std::exception& e) {
        got[i] = e.what();
      }
    });
  }
  // This can become true only if the dashboard has 12 token checks under way at the same moment;
  // one that handled them one by one would leave the count at 1.
  const bool held = Eventually([&] { return central_.Holding() == kHeld; });
  // EXPECT rather than ASSERT: returning from the test with threads not yet joined would terminate
  // the process.
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_EQ(Hub("/api/hub/node?t=c-admin")["code"], 200);
    EXPECT_EQ(Hub("/api/version")["code"], 200);
  }
  // The replies must be let go before the joins, whether or not the checks above passed, since the
  // callers wait for them for up to 60 seconds.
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
  // The rows cover how the list derives "stats": "online" of "1" gives "1", but "-1" if the parent
  // is -1; "0" gives "0"; a missing "online" gives an empty text.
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
  // The rows stand in ascending order of serial, which is the order the list must come in; the
  // cases below name them by index.
  const platform::Json all = platform::Json::array(
      {row("AB-1234-00001", "-1", "Plain"), row("AB-1234-10023", "1", "nine"),
       row("CD-1234-00002", "", "T-10023-x"), row("CD-1234-10023", "0", "Other"),
       row("EF-1234-00003", "0", "nine")});
  struct Case {
    std::string query;      // after "t=c-admin"
    std::vector<int> rows;  // indices into all
    std::int64_t total;
  };
  // "total" counts the matches, not the rows of the page: limit 2 on page 3 skips 4 rows and
  // leaves one, yet the total stays 5. The huge page must give an empty list, although (page - 1)
  // * 100 does not fit in 64 bits. The query "10023" finds row 0 by its network, rows 1 and 3 by
  // serial and row 2 by title; uid=5 then drops row 3, whose network belongs to 6. uid=0 filters
  // by no owner, and blanks around the query are ignored.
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
  // Without a node_type this node would read as type 0 too, but its number 1 is lower than 3, so
  // node 3 is the root.
  Node("B:9", 1, "AB-1234-00042", -1, R"({"online":"1"})");
  Node("B:9", 2, "AB-1234-00043", 3, R"({"node_type":"1"})");
  // Of the two uptime rows the newer one must win, which makes ap_uptime 250. There is no row for
  // the MCU's uptime, and the detail then shows 0.
  Telemetry("AB-1234-00042", "sys_uptime", "", 100, 0, 0, 1);
  Telemetry("AB-1234-00042", "sys_uptime", "", 250, 0, 5, 6);
  Telemetry("AB-1234-00042", "packet_loss", "", 3, 0, 0, 1);
  // The root's reports: "1", "1", "0", "1" for node 1, then 100 s of silence.
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 0, 10);
  // Each character of the text stands for the node of that number: "1-1" says "1" for node 1, "-"
  // for node 2 and "1" for node 3. One set of rows thus yields three different histories below.
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 20, 30);
  Telemetry("EF-1234-00003", "node_stats", "0-1", 0, -1, 40, 50);
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 60, 70.5);
  Telemetry("EF-1234-00003", "node_stats", "1-1", 0, -1, 170.5, 180);
  // The product is rounded rather than cut off, so that a fraction a double cannot hold exactly
  // does not cost a millisecond.
  const auto run = [](const std::string& stat, double from, double to) {
    return platform::Json{{"stat", stat},
                          {"created", kCreatedMs + std::llround(from * 1000)},
                          {"updated", kCreatedMs + std::llround(to * 1000)}};
  };
  // Newest first. The reports 0-10 and 20-30 are both "1" and join to one run 0-30 across the gap
  // of 10 s, while the gaps before and after the "0" stay open. The 100 s without a report, from
  // 70.5 to 170.5, become a "0" run of their own.
  const platform::Json history =
      platform::Json::array({run("1", 170.5, 180), run("0", 70.5, 170.5), run("1", 60, 70.5),
                             run("0", 40, 50), run("1", 0, 30)});

  std::tm tm{};
  const std::time_t created = kCreatedMs / 1000;
  // The expected text is in the local zone of the test process, so the dashboard must run under
  // the same zone for the detail to match.
  localtime_r(&created, &tm);
  char local[32];
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);

  // A lower-case serial with blanks and a short sequence names the node's canonical serial.
  const platform::Json detail = Hub("/api/hub/node?t=c-admin&uid=5&serial=%20ab-1234-42%20");
  ASSERT_EQ(detail["code"], 200) << detail.dump();
  // Node 1 has no node_type in its props but is shown as "1", since node 3 is the root. Its
  // node_stats is "-1" because it is online with parent -1.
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
  // The root's own character is "1" in all five reports, so those up to 70.5 join to one run; the
  // silence is shown as "0" here as well.
  EXPECT_EQ(root["data"]["log"], platform::Json::array({run("1", 170.5, 180), run("0", 70.5, 170.5),
                                                        run("1", 0, 70.5)}));
  const platform::Json silent = Hub("/api/hub/node?t=c-admin&serial=AB-1234-00043");
  // The props of this node have no "online". The detail gives "0" for that, whereas the node list
  // expects an empty text for such a node.
  EXPECT_EQ(silent["data"]["base"]["node_stats"], "0");
  // The mark "-" forms runs like any other value, and the silence still cuts them in two.
  EXPECT_EQ(
      silent["data"]["log"],
      platform::Json::array({run("-", 170.5, 180), run("0", 70.5, 170.5), run("-", 0, 70.5)}));

  struct Refusal {
    std::string query;
    std::int64_t code;
    std::string mesg;
  };
  // An unknown serial and a foreign owner are told apart, 404 against 403. A text that is no
  // serial at all ends in the generic failure, unlike the failed token checks, whose own text is
  // passed on.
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
  // This endpoint answers an unknown serial with an empty list, where the detail answers 404.
  EXPECT_EQ(Hub("/api/hub/node/stats/hist?t=c-admin&serial=AB-1234-00009")["data"],
            platform::Json::array());
}

// The dashboard's figures, charts, inspection data, debug files and operation log as the
// central service reads them over the wire.
class E2eHubData : public E2eHub {
 protected:
  // The data of a reply that must have code 200.
  platform::Json Data(const std::string& target) {
    // A wrong code is recorded as a failure but does not stop the test; the caller's comparison
    // then works on whatever data came with it.
    const platform::Json got = Hub(target);
    EXPECT_EQ(got["code"], 200) << target << ": " << got.dump();
    return got["data"];
  }
  // "<code> <mesg>" of a reply.
  std::string Refusal(const std::string& target) {
    const platform::Json got = Hub(target);
    return std::to_string(got["code"].get<std::int64_t>()) + " " + got.value("mesg", "");
  }
  // agg is the length of the bucket in minutes, and the chart's period decides which length is
  // read. The downward rate is fixed at 0.
  void Bucket(const std::string& sn, const std::string& at, int agg, double up,
              const std::string& chans, const std::string& sids) {
    db_->Exec("INSERT INTO vantor.stats_traffic (sn,at,agg,rate_u,rate_d,chans,sids) VALUES ('" +
              sn + "','" + at + "'," + std::to_string(agg) + "," + std::to_string(up) + ",0,'" +
              chans + "','" + sids + "')");
  }
  // A numeric telemetry row of source src, level F, times as local date-time texts.
  void Value(const std::string& sn, const std::string& src, const std::string& prop,
             const std::string& valS, std::int64_t valN, const std::string& session,
             const std::string& created, const std::string& updated) {
    // A value is either a text or a number: with an empty valS the row holds valN at scale 0,
    // otherwise the text at scale -1. The times are stored as written, without the conversion that
    // Telemetry makes.
    db_->Exec(
        "INSERT INTO vantor.telemetry "
        "(sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) VALUES ('" +
        sn + "',0,'" + src + "','" + prop + "','" + valS + "'," + std::to_string(valN) + "," +
        (valS.empty() ? "0" : "-1") + ",'F','" + session + "','" + created + "','" + updated +
        "')");
  }
};

TEST_F(E2eHubData, TrafficChart) {
  Net("B:9", 5, "nine");
  Node("B:9", 1, "AB-1234-00001", 0, "{}");
  // This bucket lies 5 minutes too early for the 7-day window, which reaches back from the newest
  // bucket, 2024-05-20 10:15, and includes its edge, 2024-05-13 10:15.
  Bucket("AB-1234-00001", "2024-05-13 10:10", 5, 1280, "36", "run:5");
  Bucket("AB-1234-00001", "2024-05-13 10:15", 5, 1280, "36", "run:5");
  Bucket("AB-1234-00001", "2024-05-20 10:15", 5, 2560, "36", "run:6");
  const std::string chart = "/api/hub/node/trafic?t=c-admin&serial=AB-1234-00001";
  // The stored 1280 is shown as 10.000 and 2560 as 20.000: times 8, divided by 1024. The marks
  // entry spans the two points, between which the data has a gap and the sids change.
  EXPECT_EQ(Data(chart + "&unit=K&period=7"),
            platform::ParseJson(
                R"j({"time":["2024-05-13 10:15","2024-05-20 10:15"],"rate_up":["10.000","20.000"],
                   "rate_down":["0.000","0.000"],
                   "marks":[[{"itemStyle":{"color":"rgba(255,182,193,0.5)"},
                              "xAxis":"2024-05-13 10:15"},{"xAxis":"2024-05-20 10:15"}]]})j"));
  // The default period of 30 days reads buckets of 10 minutes, of which there are none.
  EXPECT_EQ(Data(chart), platform::ParseJson(R"({"time":null,"rate_up":null,"rate_down":null})"));
  // A node without a row is refused, while a known node without matching buckets gets nulls as
  // above.
  EXPECT_EQ(Refusal("/api/hub/node/trafic?t=c-admin&serial=AB-1234-00002"),
            "404 节点'AB-1234-00002'不存在");
  EXPECT_EQ(Refusal(chart + "&unit=G"), "400 K=Kbps, M=Mbps");
  EXPECT_EQ(Refusal(chart + "&period=2"), "400 1、7或30");
  EXPECT_EQ(Refusal("/api/hub/node/trafic?t=c-admin"), "400 missing required argument 'serial'");
  EXPECT_EQ(Refusal("/api/hub/node/trafic?t=c-plain&serial=AB-1234-00001"),
            "403 您必须是以下角色（之一）：管理员");
}

TEST_F(E2eHubData, DailySummaryAndProvinces) {
  // With no network in the database there is no oldest one to take a date from: the date is empty
  // and the counts are 0. The ranking is null, not an empty array.
  EXPECT_EQ(Data("/api/hub/network/summary/daily?t=c-admin"),
            platform::ParseJson(R"({"date":"","net_cnt":0,"act_cnt":0,"con_cnt":0})"));
  EXPECT_EQ(Data("/api/hub/data/province?t=c-admin"),
            platform::ParseJson(R"({"position":{},"ranking":null})"));
  // 2025-01-05T00:00:00Z and the last second of that UTC day.
  constexpr std::int64_t kJan5 = 1736035200000;
  // B:1 is created at the first instant of the day, B:2 in its last second and B:3 exactly
  // 86400000 ms after the start, which is already the next day; net_cnt is therefore 2. The
  // coordinates of B:1 are one text and one number, and both forms must be read. B:2 has no props,
  // and B:3 no province.
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,province,props,created,updated) VALUES "
      "('B:1',5,'a','浙江','{\"latitude\":\"30.25\",\"longitude\":120.5}'," +
      std::to_string(kJan5) + ",1),('B:2',5,'b','浙江',NULL," + std::to_string(kJan5 + 86399000) +
      ",1),('B:3',5,'c','',NULL," + std::to_string(kJan5 + 86400000) + ",1)");
  Node("B:1", 1, "AB-1234-00001", 0, "{}");  // created at kCreatedMs, in June 2024
  // Three rows carry two different sessions, conn:1 and conn:2, and con_cnt is 2: sessions are
  // counted, not rows or serials. The last two serials have no node row, yet their session counts.
  Value("AB-1234-00001", "ap", "rx_count", "", 7, "conn:1", "2025-01-05 10:00:00",
        "2025-01-05 10:00:00");
  Value("AB-1234-00002", "ap", "rx_count", "", 7, "conn:2", "2025-01-05 11:00:00",
        "2025-01-05 11:00:00");
  Value("AB-1234-00003", "ap", "rx_count", "", 7, "conn:2", "2025-01-05 12:00:00",
        "2025-01-05 12:00:00");
  EXPECT_EQ(Data("/api/hub/network/summary/daily?t=c-admin&date=2025-01-05"),
            platform::ParseJson(R"({"date":"2025-01-05","net_cnt":2,"act_cnt":0,"con_cnt":2})"));
  // Without a date: the local date of the oldest network.
  std::tm tm{};
  const std::time_t oldest = kJan5 / 1000;
  localtime_r(&oldest, &tm);
  char local[16];
  std::strftime(local, sizeof local, "%Y-%m-%d", &tm);
  EXPECT_EQ(Data("/api/hub/network/summary/daily?t=c-admin")["date"], local);
  // A month without its leading zero is refused. "mesg" carries the hint for the user and "data"
  // the checker's exact complaint.
  const platform::Json refused = Hub("/api/hub/network/summary/daily?t=c-admin&date=2025-1-05");
  EXPECT_EQ(refused["code"], 400);
  EXPECT_EQ(refused["mesg"], "格式：yyyy-mm-dd");
  EXPECT_EQ(refused["data"], "invalid date '2025-1-05': want yyyy-mm-dd (arg: date)");
  // The position is longitude first, then latitude, both as numbers. The ranking counts B:1 and
  // B:2; the empty province of B:3 appears in neither part.
  EXPECT_EQ(Data("/api/hub/data/province?t=c-admin"),
            platform::ParseJson(
                R"({"position":{"浙江":[120.5,30.25]},"ranking":[{"name":"浙江","value":2}]})"));
}

TEST_F(E2eHubData, InspectionControls) {
  const std::string inspect = "/api/hub/inspect?t=c-admin";
  const platform::Json sources = Data(inspect + "&args=filter");
  EXPECT_EQ(sources, platform::ParseJson(R"([{"id":"","name":"全部"},{"id":"ap","name":"AP"},)"
                                         R"({"id":"mcu","name":"MCU"}])"));
  const platform::Json ap = Data(inspect + "&args=filter&src=ap");
  const platform::Json mcu = Data(inspect + "&args=filter&src=mcu");
  // The sizes include the leading "全部" entry, so they stand for 25 and 19 properties. The entries
  // checked by index below pin the order as well.
  EXPECT_EQ(ap.size(), 26u);
  EXPECT_EQ(mcu.size(), 20u);
  EXPECT_EQ(ap[0], sources[0]);
  EXPECT_EQ(mcu[0], sources[0]);
  EXPECT_EQ(ap[5], platform::ParseJson(R"({"id":"cpu_usage","name":"系统平均负载（1分钟）"})"));
  EXPECT_EQ(mcu[19], platform::ParseJson(R"({"id":"rssi_min","name":"RSSI最小值"})"));
  EXPECT_EQ(Refusal(inspect + "&args=filter&src=gw"), "400 ap或mcu");
  EXPECT_EQ(Refusal(inspect + "&args=all"), "400 header,filter,network或node");
  std::string columns;
  for (const platform::Json& h : Data(inspect + "&args=header"))
    columns += h["name"].get<std::string>() + "=" + h["label"].get<std::string>() + " ";
  EXPECT_EQ(columns,
            "sn=序列号 src=来源 prop=属性 val=值 session=会话 created=创建于 updated=更新于 "
            "elapsed=持续 average=均值 ");

  // A node's summary, with the master firmware version from the central service.
  central_.Route("GET", "/api/fwver", [](const standin::Recorded& r) {
    const standin::Values q = r.Query();
    const auto vers = q.find("vers");
    // Only this exact value, given once, is answered with a version. "V2.0" in the summary below
    // therefore proves that the dashboard sent both versions in this form and order.
    if (vers != q.end() && vers->second == std::vector<std::string>{"app:1.2.3,mcu:4.5.6"})
      return standin::Envelope(200, "V2.0");
    return standin::Envelope(404, nullptr, "unknown version");
  });
  Net("B:10023", 5, "n");
  Node("B:10023", 1, "AB-1234-00001", 0,
       R"({"app_ver":"1.2.3","mcu_ver":"4.5.6","board_sn":"MB-7","node_name":"甲",)"
       R"("online":"1","node_type":"0"})");
  // This node has no app_ver, so its summary must show an empty firmware version instead of
  // failing.
  Node("B:10023", 2, "AB-1234-00002", 1, R"({"node_type":"1","mcu_ver":"9"})");
  // Joins the items in the order of the reply, so one comparison covers keys, values and order.
  const auto summary = [&](const std::string& sn) {
    std::string out;
    for (const platform::Json& item : Data(inspect + "&args=node&sn=" + sn))
      out += item["key"].get<std::string>() + "=" + item["val"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(summary("AB-1234-00001"),
            "APP版本=1.2.3 MCU版本=4.5.6 online=1 主板序列号=MB-7 固件大版本号=V2.0 节点名称=甲 "
            "节点类型=主节点 ");
  // Properties the node lacks stay in the summary with an empty value; they are not left out.
  EXPECT_EQ(summary("AB-1234-00002"),
            "APP版本= MCU版本=9 online= 主板序列号= 固件大版本号= 节点名称= 节点类型=子节点 ");
  EXPECT_EQ(Refusal(inspect + "&args=node"), "400 没有提供节点SN");
  EXPECT_EQ(Refusal(inspect + "&args=node&sn=AB-1234-00009"), "404 节点'AB-1234-00009'不存在");

  // The entities of a network: the network, then its reporting nodes by number, the root
  // being the node whose status report is the newest.
  Node("B:10023", 3, "AB-1234-00003", 1, "{}");
  // The ids come from these reports and not from the node rows: the serial ending in 00001 is node
  // 1 in its row but reports 5, so it stands after the one reporting 2. Node 3 has reported
  // nothing and is missing from the list.
  Value("AB-1234-00002", "ap", "node_id", "", 2, "", "2024-06-24 10:00:00", "2024-06-24 10:00:00");
  Value("AB-1234-00001", "ap", "node_id", "", 5, "", "2024-06-24 10:00:00", "2024-06-24 10:00:00");
  // Updated at 10:05 against 10:01 for the other node, which makes this one the root.
  Value("AB-1234-00001", "ap", "node_stats", "11", 0, "a", "2024-06-24 10:00:00",
        "2024-06-24 10:05:00");
  Value("AB-1234-00002", "ap", "node_stats", "11", 0, "a", "2024-06-24 10:00:00",
        "2024-06-24 10:01:00");
  const platform::Json entities = platform::ParseJson(
      R"([{"name":"B:10023","id":0,"root":0},{"name":"AB-1234-00002","id":2,"root":0},)"
      R"({"name":"AB-1234-00001","id":5,"root":1}])");
  // The number alone and the full name with "B:" must lead to the same network.
  EXPECT_EQ(Data(inspect + "&args=network&net=10023"), entities);
  EXPECT_EQ(Data(inspect + "&args=network&net=B:10023"), entities);
  // A network that exists but has no nodes is a 404 too, and the message gives its full name
  // although only "7" was asked for.
  Net("B:7", 5, "empty");
  EXPECT_EQ(Refusal(inspect + "&args=network&net=7"), "404 网络'B:7'没有节点");
  EXPECT_EQ(Refusal(inspect + "&args=network"), "400 没有提供NetID");
}

TEST_F(E2eHubData, InspectionRowsAndCsv) {
  Net("B:10023", 5, "n");
  const std::string day = "2024-06-24 10:00:";
  // No node rows are inserted in this test: a serial belongs to the network whose number its
  // net_id report holds. The serial ending in 00009 reports 8 and stays out of the lists for
  // 10023.
  Value("AB-1234-00001", "ap", "net_id", "", 10023, "", day + "00", day + "01");
  Value("AB-1234-00002", "ap", "net_id", "", 10023, "", day + "00", day + "02");
  Value("AB-1234-00002", "mcu", "rssi:3", "-31,-40", 0, "conn:1", day + "03", day + "04");
  Value("AB-1234-00002", "mcu", "snr:9", "", 1000, "conn:1", day + "05", day + "15");
  Value("AB-1234-00009", "ap", "net_id", "", 8, "", day + "00", day + "09");
  const std::string list = "/api/hub/inspect?t=c-admin";
  const auto serialsAndProps = [&](const std::string& query) {
    const platform::Json data = Data(list + query);
    std::string out = std::to_string(data["total"].get<std::int64_t>()) + ":";
    for (const platform::Json& m : data["list"])
      out += " " + m["sn"].get<std::string>() + "/" + m["prop"].get<std::string>();
    return out;
  };
  // Newest first. The two net_id rows share their creation time, and the one updated later, at
  // :02, comes before the one at :01.
  EXPECT_EQ(serialsAndProps("&net=10023"),
            "4: AB-1234-00002/snr:9 AB-1234-00002/rssi:3 AB-1234-00002/net_id "
            "AB-1234-00001/net_id");
  EXPECT_EQ(serialsAndProps("&net=B:10023&desc=false&limit=2&page=2"),
            "4: AB-1234-00002/rssi:3 AB-1234-00002/snr:9");
  // "RSSI" finds "rssi:3": letter case does not matter, and the name without the part after the
  // colon is enough.
  EXPECT_EQ(serialsAndProps("&net=10023&uid=5&src=mcu&props=RSSI"), "1: AB-1234-00002/rssi:3");
  // The blank item between the commas matches every property, so the net_id rows are listed
  // although neither name asks for them.
  EXPECT_EQ(serialsAndProps("&net=10023&props=snr:9,%20,rssi"),
            "4: AB-1234-00002/snr:9 "
            "AB-1234-00002/rssi:3 "
            "AB-1234-00002/net_id "
            "AB-1234-00001/net_id");
  // A page past the end is empty but still reports the full total.
  EXPECT_EQ(serialsAndProps("&net=10023&page=3"), "4:");
  EXPECT_EQ(serialsAndProps("&net=10023&props=power"), "0:");
  // A serial alone, with a network text that names no network.
  EXPECT_EQ(serialsAndProps("&net=nowhere&sn=AB-1234-00009"), "1: AB-1234-00009/net_id");
  // The row lasts from :05 to :15, so the average is 1000 / 10 s = 100.
  const platform::Json snr = Data(list + "&net=10023&props=snr:9")["list"][0];
  EXPECT_EQ(snr["elapsed"], "10s");
  EXPECT_EQ(snr["average"], "100");
  EXPECT_EQ(snr["val"], "1000");
  EXPECT_EQ(Data(list + "&net=10023&props=power"), platform::ParseJson(R"({"list":[],"total":0})"));

  EXPECT_EQ(Refusal(list), "400 缺少NetID");
  EXPECT_EQ(Refusal(list + "&net=55"), "404 网络'B:55'不存在");
  EXPECT_EQ(Refusal(list + "&net=10023&uid=6"), "403 您没有操作此网络的权限");
  // The serial alone is enough without a uid, as above. With one, a network must be shown to
  // belong to that user, and "nowhere" names none.
  EXPECT_EQ(Refusal(list + "&net=nowhere&sn=AB-1234-00009&uid=5"), "403 您没有操作此网络的权限");
  // One "a" and 1000 more make 1001 items, one above the limit.
  std::string many = "&props=a";
  for (int i = 0; i < 1000; ++i) many += ",a";
  EXPECT_EQ(Refusal(list + "&net=10023" + many), "400 too many items in 'props' (at most 1000)");

  // The file: the newest rows ordered by creation, local times, quoted where a reader would
  // split, device texts that a spreadsheet would run as formulas marked as texts; "dl"
  // without a value asks for it.
  Value("AB-1234-00002", "ap", "sys_ver", "=1+1", 0, "", day + "06", day + "06");
  Value("AB-1234-00002", "ap", "channels", "@SUM(A1)", 0, "-1+2", day + "07", day + "07");
  // Here the serial itself starts like a formula. Its net_id report puts it into network 10023, so
  // the sn column of the file has to be guarded too.
  Value("=2+2", "ap", "net_id", "", 10023, "", day + "08", day + "08");
  // Takes the whole HTTP response, since headers matter here and the body is not JSON.
  const auto csv = [&](const std::string& query) {
    return support::http::RoundTrip(port_,
                                    "GET " + list + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };
  const support::http::Response file = csv("&net=10023&dl");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "text/csv");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=\"10023.csv\"");
  // The average is rounded: 10023 over 2 s is 5011.5 and appears as 5012. "-31,-40" is no number,
  // so it gets the apostrophe and, for its comma, the quotes, and has no elapsed time or average.
  // The last row is a number but lasts 0 s, which leaves both columns empty instead of dividing by
  // zero.
  EXPECT_EQ(
      file.body,
      "sn,src,prop,val,session,created,updated,elapsed,average\r\n"
      "AB-1234-00001,ap,net_id,10023,,2024-06-24 10:00:00,2024-06-24 10:00:01,1s,10023\r\n"
      "AB-1234-00002,ap,net_id,10023,,2024-06-24 10:00:00,2024-06-24 10:00:02,2s,5012\r\n"
      "AB-1234-00002,mcu,rssi:3,\"'-31,-40\",conn:1,2024-06-24 10:00:03,2024-06-24 10:00:04,,"
      "\r\n"
      "AB-1234-00002,mcu,snr:9,1000,conn:1,2024-06-24 10:00:05,2024-06-24 10:00:15,10s,100\r\n"
      "AB-1234-00002,ap,sys_ver,'=1+1,,2024-06-24 10:00:06,2024-06-24 10:00:06,,\r\n"
      "AB-1234-00002,ap,channels,'@SUM(A1),'-1+2,2024-06-24 10:00:07,2024-06-24 10:00:07,,\r\n"
      "'=2+2,ap,net_id,10023,,2024-06-24 10:00:08,2024-06-24 10:00:08,,\r\n");
  // With no matching rows the file still has its header line.
  EXPECT_EQ(csv("&net=B:10023&dl=true&props=power").body,
            "sn,src,prop,val,session,created,updated,elapsed,average\r\n");
  // The network text decodes to a, CR, LF, b, a double quote and c. The last three special
  // characters become underscores in the file name, as any of them could break the header line.
  const support::http::Response odd = csv("&net=a%0D%0Ab%22c&sn=AB-1234-00009&dl=1");
  EXPECT_EQ(odd.Header("Content-Disposition"), "attachment; filename=\"a__b_c.csv\"");
  // Skips the header line; 14 is the length of the serial and its comma.
  EXPECT_EQ(odd.body.substr(odd.body.find("\r\n") + 2, 14), "AB-1234-00009,");

  // A value reads as a number by the rule that the file's formula guard reads it with: a
  // leading "+" as a leading "-".
  const std::vector<std::string> vals = {"+1000", "-1000", "+.5e4", "+-1", "+", "1e999"};
  for (std::size_t i = 0; i < vals.size(); ++i) {
    const std::string at = std::to_string(i);
    // The row with index i runs from second 0i to second 1i, 10 s in each case, so the averages
    // are simply the values divided by 10.
    Value("AB-1234-00007", "mcu", "v" + at, vals[i], 0, "", day + "0" + at, day + "1" + at);
  }
  const platform::Json rows = Data(list + "&net=nowhere&sn=AB-1234-00007&desc=false");
  std::string figures;
  for (const platform::Json& m : rows["list"])
    figures += m["val"].get<std::string>() + "=" + m["elapsed"].get<std::string>() + "/" +
               m["average"].get<std::string>() + " ";
  // "+.5e4" is 5000 and gives 500. "+-1" has two signs, "+" no digit and "1e999" exceeds the range
  // of a double, so these count as texts and have no figures.
  EXPECT_EQ(figures, "+1000=10s/100 -1000=10s/-100 +.5e4=10s/500 +-1=/ +=/ 1e999=/ ")
      << rows.dump();
  // As a number, "+1000" goes into the file without the apostrophe that its leading "+" would
  // otherwise bring.
  EXPECT_NE(
      csv("&net=nowhere&sn=AB-1234-00007&dl")
          .body.find(
              "AB-1234-00007,mcu,v0,+1000,,2024-06-24 10:00:00,2024-06-24 10:00:10,10s,100\r\n"),
      std::string::npos);
}

TEST_F(E2eHubData, DebugFilesOfANode) {
  const fs::path node = dir_.path() / "store" / "wbl2c" / "AB-1234-00001";
  // The subdirectory "old" must not appear in the list.
  fs::create_directories(node / "old");
  // Written out of date order, so the expected newest-first order cannot come from the order of
  // creation.
  for (const char* day : {"20240623.log", "20240624.log", "20240622.log"})
    std::ofstream(node / day) << "- day " << day << "\n";
  // Any caller whose token the central service confirms, without a role.
  const platform::Json list = Data("/api/hub/debug/data?t=c-plain&sn=AB-1234-00001");
  // The listed addresses start with host and port and carry no scheme.
  const std::string base = "127.0.0.1:" + std::to_string(port_) + "/fdl/wbl2c/AB-1234-00001/";
  EXPECT_EQ(list, platform::ParseJson(R"([{"name":"20240624.log","url":")" + base +
                                      R"(20240624.log"},{"name":"20240623.log","url":")" + base +
                                      R"(20240623.log"},{"name":"20240622.log","url":")" + base +
                                      R"(20240622.log"}])"));
  // The address serves the file.
  const std::string path = list[0]["url"].get<std::string>().substr(base.find("/fdl/"));
  const support::http::Response got =
      support::http::RoundTrip(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "- day 20240624.log\n");
  EXPECT_EQ(Data("/api/hub/debug/data?t=c-admin&sn=AB-1234-00002"), platform::Json::array());
  // The path leads back to the directory that does exist, so the empty list shows that such a
  // serial is not followed as a path.
  EXPECT_EQ(Data("/api/hub/debug/data?t=c-admin&sn=../wbl2c/AB-1234-00001"),
            platform::Json::array());
  // Serials no file name can hold.
  for (const std::size_t size : {255, 256, 10000}) {
    // 255 bytes is the usual limit for one file name on Linux and 256 is just above it. On either
    // side the reply is an empty list and not an error.
    EXPECT_EQ(Data("/api/hub/debug/data?t=c-admin&sn=" + std::string(size, 'A')),
              platform::Json::array())
        << size;
  }
  EXPECT_EQ(Refusal("/api/hub/debug/data?t=c-admin"), "400 missing required argument 'sn'");
  // No role is needed here, but a token the central service refuses still ends the request with
  // that service's code and text.
  EXPECT_EQ(Refusal("/api/hub/debug/data?t=c-refused&sn=AB-1234-00001"), "423 账号已冻结");
}

TEST_F(E2eHubData, OperationLog) {
  const std::string oplog = "/api/hub/oplog?t=c-admin";
  const platform::Json filters = Data(oplog + "&args=filter");
  // ASSERT, because the entries are read by index next.
  ASSERT_EQ(filters.size(), 12u);
  EXPECT_EQ(filters[0], platform::ParseJson(R"({"id":"","name":"全部"})"));
  EXPECT_EQ(filters[11], platform::ParseJson(R"({"id":"proj_handover","name":"项目移交"})"));
  const platform::Json headers = Data(oplog + "&args=header");
  ASSERT_EQ(headers.size(), 6u);
  EXPECT_EQ(headers[5], platform::ParseJson(R"({"label":"附加信息","name":"args"})"));
  EXPECT_EQ(Refusal(oplog + "&args=list"), "400 header,filter或network");

  Net("B:123", 5, "n");
  Node("B:123", 1, "AB-1234-00001", 0, "{}");
  Net("B:124", 5, "m");
  Node("B:124", 1, "AB-1234-00002", 0, "{}");
  // Only the node of network 123 has reported. The one of 124 has just its row, so the entity list
  // of 124 holds nothing but the network. The network's name is given here without "B:", unlike in
  // the inspection data.
  Value("AB-1234-00001", "ap", "net_id", "", 123, "", "2024-06-24 10:00:00", "2024-06-24 10:00:00");
  Value("AB-1234-00001", "ap", "node_id", "", 1, "", "2024-06-24 10:00:00", "2024-06-24 10:00:00");
  const platform::Json entities = platform::ParseJson(
      R"([{"name":"123","id":0,"root":0},{"name":"AB-1234-00001","id":1,"root":0}])");
  EXPECT_EQ(Data(oplog + "&args=network&net=123"), entities);
  EXPECT_EQ(Data(oplog + "&args=network&net=B:123"), entities);
  EXPECT_EQ(Data(oplog + "&args=network&net=124"),
            platform::ParseJson(R"([{"name":"124","id":0,"root":0}])"));
  EXPECT_EQ(Refusal(oplog + "&args=network"), "400 没有提供NetID");

  // 25 entries of the network (every fifth a firmware upgrade, the others logins), one of its
  // node.
  for (int i = 1; i <= 26; ++i) {
    // The 26th entry is the node's; its action and its index differ from the 25 before it.
    const bool node = i == 26;
    db_->Exec(
        "INSERT INTO vantor.oplog (oper_id,oper_name,action,cli_addr,props,timestamp) "
        "VALUES (5,'u','" +
        std::string(node         ? "device_update"
                    : i % 5 == 0 ? "firmware_ota"
                                 : "login") +
        "','10.0.0.1','{\"proj_id\":\"B:123\"}'," + std::to_string(i) + ")");
    // LAST_INSERT_ID() holds per connection, so this must follow the insert above directly on the
    // same one. The node's entry is indexed by its serial only, and the network's total therefore
    // stays 25.
    db_->Exec("INSERT INTO vantor.oplog_idx (oplog_id,idx) VALUES (LAST_INSERT_ID(),'" +
              std::string(node ? "AB-1234-00001" : "B:123") + "')");
  }
  const auto stamps = [&](const std::string& query) {
    const platform::Json data = Data(oplog + query);
    std::string out = std::to_string(data["total"].get<std::int64_t>()) + ":";
    for (const platform::Json& e : data["list"]) out += " " + e["timestamp"].get<std::string>();
    return out;
  };
  // Ten entries a page by default, newest first: pages 1 and 2 take 25 to 6, which leaves 5 to 1.
  EXPECT_EQ(stamps("&net=123&page=3"), "25: 5 4 3 2 1");
  EXPECT_EQ(stamps("&net=B:123&acts=firmware_ota,device_update"), "5: 25 20 15 10 5");
  // The blank stays part of the item, so " login" matches none of the 20 logins. In the next check
  // only the five upgrades are found for the same reason.
  EXPECT_EQ(stamps("&net=123&acts=device_update,%20login&limit=3"), "0:");
  EXPECT_EQ(stamps("&net=123&acts=firmware_ota,%20login&limit=3"), "5: 25 20 15");
  EXPECT_EQ(stamps("&net=123&sn=AB-1234-00001&uid=5"), "1: 26");
  // The props come as one "key:value" text, and the ids and the timestamp as strings.
  EXPECT_EQ(Data(oplog + "&net=123&sn=AB-1234-00001")["list"][0],
            platform::ParseJson(R"({"action":"device_update","args":"proj_id:B:123",)"
                                R"("cli_addr":"10.0.0.1","oper_id":"5","oper_name":"u",)"
                                R"("timestamp":"26"})"));
  EXPECT_EQ(Data(oplog + "&net=124"), platform::ParseJson(R"({"list":[],"total":0})"));

  EXPECT_EQ(Refusal(oplog), "400 缺少NetID");
  EXPECT_EQ(Refusal(oplog + "&net=125"), "404 网络'B:125'不存在");
  EXPECT_EQ(Refusal(oplog + "&net=123&uid=6"), "403 您没有操作此网络的权限");
  // A serial of another network and an unknown one get the same answer, so the reply does not tell
  // whether the node exists elsewhere.
  EXPECT_EQ(Refusal(oplog + "&net=123&sn=AB-1234-00002"), "400 'AB-1234-00002'不属于网络'B:123'");
  EXPECT_EQ(Refusal(oplog + "&net=123&sn=AB-1234-00009"), "400 'AB-1234-00009'不属于网络'B:123'");
}

}  // namespace
}  // namespace e2e
