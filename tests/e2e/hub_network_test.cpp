// The dashboard's networks as the central service meets them on the wire: the status loop of
// the running service fills table netstat, whose pages "/api/hub/netstat" reads (the first
// page purging deleted rows), and the network list, detail and counts, with the central
// service's stand-in answering firmware versions.
#include "harness.h"

namespace e2e {
namespace {

class E2eHubNetworks : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    standin::ServeCentral(central_,
                          {{{"c-admin", kAdminBit | kAdminAccount, "管理", "a", 2000000000, 0},
                            {"c-plain", kPlainAccount, "普通", "p", 2000000000, 1}},
                           {{"app:2.0.0,mcu:1.0.0", "V-2"}}});
    // A first start creates the tables; the rows go in while no service runs, so that the
    // loop's first pass finds them.
    {
      const std::unique_ptr<Child> first = Start("first");
      WaitServing(*first);
    }
    db_->Exec(
        "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES "
        "('B:10023',5,'Plain',1,1),('B:7',6,'T-10023-x',1,1)");
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) VALUES "
        R"(('B:10023',1,'SN-1',0,'{"node_type":"0","online":"1","app_ver":"2.0.0",)"
        R"("mcu_ver":"1.0.0"}',1,1),)"
        R"(('B:10023',2,'SN-2',1,'{"node_type":"1","online":"0"}',1,1),)"
        R"(('B:10023',3,'SN-3',-1,'{"node_type":"1"}',1,1))");
    // Node 2 was offline for 100 s; the latest run, all online, lasts 240 s.
    db_->Exec(
        "INSERT INTO vantor.telemetry "
        "(sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) VALUES "
        "('SN-1',0,'ap','node_stats','10',0,-1,'A','net:10023@1',"
        "NOW(3)-INTERVAL 400 SECOND,NOW(3)-INTERVAL 300 SECOND),"
        "('SN-1',0,'ap','node_stats','11',0,-1,'A','net:10023@2',"
        "NOW(3)-INTERVAL 250 SECOND,NOW(3)-INTERVAL 10 SECOND)");
    // The row of a network deleted meanwhile.
    db_->Exec(
        "INSERT INTO vantor.netstat (name,stats,uptime,lastrpt,deleted) "
        "VALUES ('B:8','{}',0,0,1)");
    service_ = Start("service");
    WaitServing(*service_);
  }

  platform::Json Hub(const std::string& target) { return GetJson(port_, target); }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql).value_or(""); }

  std::unique_ptr<Child> service_;
};

TEST_F(E2eHubNetworks, StatusLoopFillsTheTableThatThePagesRead) {
  // Pages after a key do not purge.
  platform::Json page;
  ASSERT_TRUE(Eventually([&] {
    page = Hub("/api/hub/netstat?t=c-admin&updated=1")["data"];
    return page.is_array() && page.size() == 3;
  })) << page.dump();
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir_.path() / "logs" / "log").find("updateNetStat: processed=2; err=") !=
           std::string::npos;
  }));

  const platform::Json first = Hub("/api/hub/netstat?t=c-admin");
  ASSERT_EQ(first["code"], 200) << first.dump();
  ASSERT_EQ(first["data"].size(), 2u) << first.dump();
  platform::Json rows = platform::Json::object();
  for (const platform::Json& row : first["data"]) rows[row["name"].get<std::string>()] = row;
  const platform::Json& net = rows["B:10023"];
  const std::int64_t lastrpt = std::stoll(
      Scalar("SELECT FLOOR(UNIX_TIMESTAMP(MAX(updated))) FROM vantor.telemetry WHERE sn='SN-1'"));
  EXPECT_EQ(platform::ParseJson(net["stats"].get<std::string>()),
            (platform::Json{{"netid", "B:10023"},
                            {"disable", 1},
                            {"offline", 1},
                            {"online", 1},
                            {"long_off_cnt", 1},
                            {"short_off_cnt", 0},
                            {"version", "app:2.0.0,mcu:1.0.0"},
                            {"updated", lastrpt},
                            {"uptime", 240}}));
  EXPECT_EQ(net["title"], "Plain");
  EXPECT_EQ(net["owner"], 5);
  EXPECT_EQ(net["uptime"], 240);
  EXPECT_EQ(net["lastrpt"], lastrpt);
  EXPECT_EQ(net["deleted"], 0);
  EXPECT_EQ(net["updated"], std::stoll(Scalar("SELECT FLOOR(UNIX_TIMESTAMP(updated)*1000) FROM "
                                              "vantor.netstat WHERE name='B:10023'")));
  EXPECT_EQ(rows["B:7"]["lastrpt"], 0);
  EXPECT_EQ(platform::ParseJson(rows["B:7"]["stats"].get<std::string>())["version"], "-");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.netstat WHERE name='B:8'"), "0");

  // The next page starts after the last row's key; after the last row, null.
  const platform::Json& head = first["data"][0];
  const platform::Json& tail = first["data"][1];
  const platform::Json next = Hub(
      "/api/hub/netstat?t=c-admin&updated=" + std::to_string(head["updated"].get<std::int64_t>()) +
      "&name=" + nimbus::QueryEscape(head["name"].get<std::string>()));
  EXPECT_EQ(next["data"], platform::Json::array({tail}));
  const platform::Json end = Hub(
      "/api/hub/netstat?t=c-admin&updated=" + std::to_string(tail["updated"].get<std::int64_t>()) +
      "&name=" + nimbus::QueryEscape(tail["name"].get<std::string>()));
  EXPECT_EQ(end["code"], 200);
  EXPECT_TRUE(end["data"].is_null()) << end.dump();
}

TEST_F(E2eHubNetworks, NetworkListDetailAndCounts) {
  const std::string updated =
      Scalar("SELECT DATE_FORMAT(MAX(updated),'%Y-%m-%d %H:%i:%s') FROM vantor.telemetry");
  const platform::Json plain = {{"netid", "B:10023"}, {"title", "Plain"}, {"online", 1},
                                {"offline", 1},       {"disable", 1},     {"updated", updated},
                                {"owner", "5"},       {"version", "V-2"}, {"short_off_cnt", 0},
                                {"long_off_cnt", 1}};
  const platform::Json other = {{"netid", "B:7"},   {"title", "T-10023-x"}, {"online", 0},
                                {"offline", 0},     {"disable", 0},         {"updated", "-"},
                                {"owner", "6"},     {"version", "-"},       {"short_off_cnt", 0},
                                {"long_off_cnt", 0}};
  struct Case {
    std::string query;  // after "t=c-admin"
    platform::Json list;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      {"", {plain, other}, 2},
      {"&title=%20B:10023%20", {plain}, 1},
      {"&title=10023", {plain, other}, 2},
      {"&owner=6", {other}, 1},
      {"&alive=2", {plain}, 1},
      {"&alive=0&limit=1&page=2", {other}, 2},
      {"&page=2", nullptr, 2},
      {"&owner=999", platform::Json::array(), 0},
  };
  central_.ClearRequests();
  for (const Case& c : cases) {
    const platform::Json got = Hub("/api/hub/network?t=c-admin" + c.query);
    ASSERT_EQ(got["code"], 200) << c.query << ": " << got.dump();
    EXPECT_EQ(got["data"], (platform::Json{{"list", c.list}, {"total", c.total}})) << c.query;
  }
  // A version look-up for each listed row whose root has both versions. The statistics
  // workers of the running service ask the same stand-in for the same node meanwhile, so
  // only the least is certain here.
  std::size_t lookups = 0;
  for (const standin::Recorded& r : central_.Requests()) lookups += r.path == "/api/fwver";
  EXPECT_GE(lookups, 4u);

  const platform::Json detail = Hub("/api/hub/network?t=c-admin&net=B:10023&title=x&page=9");
  ASSERT_EQ(detail["code"], 200) << detail.dump();
  const platform::Json& d = detail["data"];
  EXPECT_EQ(d["netid"], "B:10023");
  EXPECT_EQ(d["title"], "Plain");
  EXPECT_EQ(d["updated"], updated);
  EXPECT_EQ(d["work_time"], "4m");
  EXPECT_EQ(d["tree_cnt"], 2);
  EXPECT_EQ(d["waif_cnt"], 1);
  EXPECT_EQ(d["tree"][0]["serial"], "SN-1");
  EXPECT_EQ(d["tree"][0]["children"][0]["serial"], "SN-2");
  EXPECT_EQ(d["waif"][0]["serial"], "SN-3");
  const platform::Json empty = Hub("/api/hub/network?t=c-admin&net=B:7&owner=6")["data"];
  EXPECT_EQ(empty["tree"], platform::Json::array());
  EXPECT_EQ(empty["waif"], platform::Json::array());
  EXPECT_EQ(empty["updated"], "-");
  EXPECT_EQ(empty["work_time"], "-");
  // Another owner's network, an unknown one, and a name that is not trimmed.
  for (const auto& [query, net] : std::vector<std::pair<std::string, std::string>>{
           {"&net=B:7&owner=5", "B:7"}, {"&net=B:404", "B:404"}, {"&net=%20B:7", " B:7"}}) {
    const platform::Json missing = Hub("/api/hub/network?t=c-admin" + query);
    EXPECT_EQ(missing["code"], 404) << query;
    EXPECT_EQ(missing.value("mesg", ""), "网络'" + net + "'不存在") << query;
  }

  EXPECT_EQ(Hub("/api/hub/network/summary?t=c-admin")["data"],
            (platform::Json{
                {"proj_cnt", 2}, {"dev_cnt", 3}, {"on_cnt", 1}, {"off_cnt", 1}, {"dis_cnt", 1}}));
  EXPECT_EQ(Hub("/api/hub/network/summary?t=c-admin&owner=6")["data"],
            (platform::Json{
                {"proj_cnt", 1}, {"dev_cnt", 0}, {"on_cnt", 0}, {"off_cnt", 0}, {"dis_cnt", 0}}));
  EXPECT_EQ(Hub("/api/hub/network/summary?t=c-admin&owner=999")["data"],
            (platform::Json{
                {"proj_cnt", 0}, {"dev_cnt", 0}, {"on_cnt", 0}, {"off_cnt", 0}, {"dis_cnt", 0}}));
}

TEST_F(E2eHubNetworks, AdmissionAndParameters) {
  struct Case {
    std::string target;
    std::int64_t code;
    std::string mesg;
    std::string data = "";
  };
  const std::string role = "您必须是以下角色（之一）：管理员";
  const std::vector<Case> cases = {
      {"/api/hub/network?t=c-plain", 403, role},
      {"/api/hub/network/summary?t=c-plain", 403, role},
      {"/api/hub/netstat?t=c-plain", 403, role},
      {"/api/hub/netstat", 400, "missing required argument 't'"},
      {"/api/hub/network?t=c-admin&alive=3", 400, "只能是0、2、7或30",
       "value (3) is not allowed (arg: alive)"},
      {"/api/hub/network?t=c-admin&limit=101", 400, "1~100之间的整数",
       "value (101) greater than max (100) (arg: limit)"},
      {"/api/hub/netstat?t=c-admin&updated=x", 400, "*"},
      {"/api/hub/network/summary?t=c-admin&owner=x", 400, "*"},
  };
  for (const Case& c : cases) {
    const platform::Json got = Hub(c.target);
    EXPECT_EQ(got["code"], c.code) << c.target << ": " << got.dump();
    if (c.mesg == "*") {
      EXPECT_FALSE(got.value("mesg", "").empty()) << c.target;
    } else {
      EXPECT_EQ(got.value("mesg", ""), c.mesg) << c.target;
    }
    if (!c.data.empty()) {
      EXPECT_EQ(got["data"], c.data) << c.target;
    }
  }
  // A refused first page purges nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.netstat WHERE name='B:8'"), "1");
  const std::string post = RawFrom(
      "127.0.0.1", port_,
      "POST /api/hub/netstat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nt=c-admin");
  EXPECT_EQ(post.substr(0, post.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
}

// A network deleted while the status loop's pass is under way, after the pass has read it
// in its batch and before it comes to it: the pass holds at the network before, whose status
// row the test keeps locked meanwhile.
TEST_F(E2eLogin, StatusLoopWritesNoRowForANetworkDeletedDuringItsPass) {
  standin::ServeCentral(central_,
                        {{{"c-admin", kAdminBit | kAdminAccount, "管理", "a", 2000000000, 0},
                          {"c-plain", kPlainAccount, "普通", "p", 2000000000, 1}},
                         {}});
  {
    const std::unique_ptr<Child> first = Start("first");
    WaitServing(*first);
  }
  db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:50'," +
            std::to_string(kPlainAccount) + ",'held',1,1),('B:51'," +
            std::to_string(kPlainAccount) + ",'doomed',1,1),('B:52'," +
            std::to_string(kPlainAccount) + ",'doomed with a row',1,1)");
  // B:50 and B:52 have rows that a node delete reset, B:51 has none yet.
  db_->Exec(
      "INSERT INTO vantor.netstat (name,stats,uptime,lastrpt,deleted) VALUES "
      "('B:50','{}',0,-1,0),('B:52','{}',0,-1,0)");
  support::Connection holder(*address_);
  holder.Exec("START TRANSACTION");
  holder.Query("SELECT name FROM vantor.netstat WHERE name='B:50' FOR UPDATE");
  const std::unique_ptr<Child> service = Start("service");
  WaitServing(*service);
  const std::string token = Login("c-plain")["data"]["token"];
  // The pass waits for the row of B:50 (its first network); then both others go. (Waiting
  // in that statement, it has no transaction that INNODB_TRX would show.)
  ASSERT_TRUE(Eventually([&] {
    return db_->Scalar(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='vantor' AND "
               "INFO LIKE 'INSERT INTO netstat %' AND TIME_MS>500") != "0";
  })) << ReadFile(dir_.path() / "logs" / "log");
  for (const char* name : {"B:51", "B:52"}) {
    const support::http::Response r = support::http::RoundTrip(
        port_, "DELETE /api/network?t=" + token + "&name=" + nimbus::QueryEscape(name) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(platform::ParseJson(r.body)["code"], 200) << name << ": " << r.body;
  }
  holder.Exec("COMMIT");
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_.path() / "logs" / "log").find("updateNetStat: processed=3; err=") !=
           std::string::npos;
  })) << ReadFile(dir_.path() / "logs" / "log");

  // Only the row of the network that exists is listed.
  const platform::Json page = GetJson(port_, "/api/hub/netstat?t=c-admin");
  ASSERT_EQ(page["code"], 200) << page.dump();
  std::vector<std::string> names;
  for (const platform::Json& row : page["data"]) names.push_back(row["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"B:50"}) << page.dump();
  EXPECT_EQ(db_->Column("SELECT name FROM vantor.netstat"), std::vector<std::string>{"B:50"});
}

}  // namespace
}  // namespace e2e
