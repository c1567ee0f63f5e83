// Topologies, topology plans and the reset as clients meet them on the wire: the tree and
// the unplaced nodes with their firmware versions, null lists, the owned networks, the
// developer role, what the cache shares and with whom, plan texts and refusals, and the
// count of reset nodes.
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class E2eTopology : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    ServeFwVer(central_);
    service_ = Start("service", "dev_role: 2\n");
    WaitServing(*service_);
    plain_ = Login("c-plain")["data"]["token"];
    dev_ = Login("c-dev")["data"]["token"];
    admin_ = Login("c-admin")["data"]["token"];
    Net("B:100", kPlainAccount);
    Net("B:101", kPlainAccount);
    Net("B:300", kDevAccount);
    Node("B:100", 1, 0, 100, "'{\"app_ver\":\"1.2.3\",\"mcu_ver\":\"4.5.6\",\"online\":\"1\"}'");
    Node("B:100", 2, 1, 200, "NULL");
    Node("B:100", 3, -1, 300, "'{\"online\":\"1\"}'");
    Node("B:300", 1, 0, 100, "NULL");
    db_->Exec(
        "INSERT INTO vantor.device (network,node,type,macaddr,created,updated) VALUES "
        "('B:100',2,'net','m1',1,1),('B:100',2,'usb','m2',1,1),('B:100',3,'net','m3',1,1)");
  }

  void Net(const std::string& name, std::uint64_t owner) {
    db_->Exec("INSERT INTO vantor.network (name,owner,created,updated) VALUES ('" + name + "'," +
              std::to_string(owner) + ",1,1)");
  }
  void Node(const std::string& net, int no, int parent, std::int64_t created,
            const std::string& props) {
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) "
        "VALUES ('" +
        net + "'," + std::to_string(no) + ",'" + net.substr(2) + "-" + std::to_string(no) + "'," +
        std::to_string(parent) + "," + props + "," + std::to_string(created) + ",9)");
  }
  platform::Json Topology(const std::string& token, const std::string& tail = "") {
    return GetJson(port_, "/api/topology?t=" + token + tail);
  }
  platform::Json Plan(const std::string& token, const std::string& net, const std::string& plan) {
    return SendForm(port_, "POST", "/api/topology/plan",
                    {{"t", token}, {"name", net}, {"plan", plan}});
  }
  std::string SetPars(const std::string& net) {
    return db_
        ->Scalar(
            "SELECT GROUP_CONCAT(node_no,':',setpar ORDER BY node_no) FROM vantor.node "
            "WHERE network='" +
            net + "'")
        .value_or("");
  }

  std::unique_ptr<Child> service_;
  std::string plain_;
  std::string dev_;
  std::string admin_;
};

constexpr char kFull[] =
    R"({"tree":[{"props":{"app_ver":"1.2.3","mcu_ver":"4.5.6","online":"1","sys_ver":"7.7.7"},)"
    R"("serial":"100-1","children":[{"props":{"sys_ver":"-"},"serial":"100-2","level":1,)"
    R"("parent":1,"devices":2,"created":200,"updated":9,"node_no":2}],"level":0,"parent":0,)"
    R"("devices":0,"created":100,"updated":9,"node_no":1}],"waif":[{"props":{"online":"1",)"
    R"("sys_ver":"-"},"serial":"100-3","level":0,"parent":-1,"devices":0,"created":300,)"
    R"("updated":9,"node_no":3}]})";
constexpr char kEmpty[] = R"({"tree":null,"waif":null})";

TEST_F(E2eTopology, TreesOfOwnedAndNamedNetworks) {
  struct Case {
    std::string token;
    std::string tail;
    std::string data;
  };
  const std::vector<Case> cases = {
      {admin_, "", "{}"},
      {plain_, "", std::string(R"({"B:100":)") + kFull + R"(,"B:101":)" + kEmpty + "}"},
      {plain_, "&network=B:100", kFull},
      {plain_, "&network=", std::string(R"({"B:100":)") + kFull + R"(,"B:101":)" + kEmpty + "}"},
      // Another owner's network and an unknown one read as empty, never as a refusal.
      {plain_, "&network=B:300", kEmpty},
      {plain_, "&network=B:999", kEmpty},
      {admin_, "&network=B:100", kEmpty},
      // The developer role sees any network it names, and lists only its own.
      {dev_, "&network=B:100", kFull},
      {dev_, "",
       R"({"B:300":{"tree":[{"props":{"sys_ver":"-"},"serial":"300-1","level":0,)"
       R"("parent":0,"devices":0,"created":100,"updated":9,"node_no":1}],"waif":null}})"},
  };
  for (const Case& k : cases) {
    const platform::Json reply = Topology(k.token, k.tail);
    EXPECT_EQ(reply["code"], 200) << k.tail << " " << reply.dump();
    EXPECT_EQ(reply["data"].dump(), k.data) << k.tail;
  }
  EXPECT_EQ(GetJson(port_, "/api/topology")["code"], 400);
  EXPECT_EQ(GetJson(port_, "/api/topology?t=bogus")["code"], 401);
}

// An entry lives 3 s and is shared only by callers of one owner filter: the owner's cached
// tree outlives a change, while the developer role (no filter) and another owner compute
// their own.
TEST_F(E2eTopology, CacheIsSharedWithinOneOwnerFilter) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Topology(plain_, "&network=B:100")["data"].dump(), kFull);
  db_->Exec("UPDATE vantor.node SET parent=-1 WHERE network='B:100' AND node_no=2");
  const std::string cached = Topology(plain_, "&network=B:100")["data"].dump();
  const std::string other = Topology(admin_, "&network=B:100")["data"].dump();
  const platform::Json fresh = Topology(dev_, "&network=B:100")["data"];
  if (std::chrono::steady_clock::now() - start < 2500ms) {
    EXPECT_EQ(cached, kFull);
  }
  EXPECT_EQ(other, kEmpty);
  EXPECT_EQ(fresh["tree"][0].count("children"), 0u) << fresh.dump();
  EXPECT_EQ(fresh["waif"].size(), 2u);
  EXPECT_TRUE(Eventually(
      [&] { return Topology(plain_, "&network=B:100")["data"].dump() == fresh.dump(); }));
}

TEST_F(E2eTopology, PlansAreStoredWholeOrNotAtAll) {
  Net("B:400", kPlainAccount);
  for (int no : {1, 3, 4}) Node("B:400", no, -1, 1, "NULL");
  const auto planGet = [&](const std::string& token, const std::string& net) {
    return GetJson(port_, "/api/topology/plan?t=" + token + "&name=" + net);
  };
  platform::Json got = planGet(plain_, "B:400");
  EXPECT_EQ(got["code"], 200);
  EXPECT_EQ(got["data"], platform::Json::array());
  EXPECT_EQ(got["mesg"], "无规划节点");

  struct Case {
    std::string plan;
    int code;
    std::string mesg;
    std::string setpars;
  };
  const std::vector<Case> cases = {
      {"3:1,4:3", 200, "", "1:0,3:1,4:3"},
      {"3:0", 200, "", "1:0,3:0,4:3"},
      // Invalid entries, before or after valid ones, leave every row as it was.
      {"9:1", 400, "计划中包含非法节点", "1:0,3:0,4:3"},
      {"1:4,9:1", 400, "计划中包含非法节点", "1:0,3:0,4:3"},
      {"4:1,3:7", 400, "计划中包含非法节点", "1:0,3:0,4:3"},
      {"x:1", 400, "计划中包含非法节点", "1:0,3:0,4:3"},
      // A node may be its own parent, and cycles stand.
      {"1:1,3:4,4:3", 200, "", "1:1,3:4,4:3"},
      {"3:1,3:0,4:0,1:0,x", 200, "", "1:0,3:0,4:0"},
  };
  for (const Case& k : cases) {
    const platform::Json reply = Plan(plain_, "B:400", k.plan);
    EXPECT_EQ(reply["code"], k.code) << k.plan << " " << reply.dump();
    EXPECT_EQ(reply.value("mesg", ""), k.mesg) << k.plan;
    EXPECT_EQ(SetPars("B:400"), k.setpars) << k.plan;
  }

  // Nothing readable refuses the argument itself.
  for (const std::string plan : {"x,y", "", "3;1"}) {
    const platform::Json reply = Plan(plain_, "B:400", plan);
    EXPECT_EQ(reply["code"], 400) << plan;
    if (!plan.empty()) {
      EXPECT_EQ(reply["mesg"], "CSV格式<node-id>:<parent-id>,...") << reply.dump();
      EXPECT_EQ(reply["data"], "规则至少应包含一个有效节点 (arg: plan)") << reply.dump();
    }
  }

  ASSERT_EQ(Plan(plain_, "B:400", "3:1,4:3")["code"], 200);
  got = planGet(plain_, "B:400");
  EXPECT_EQ(got["code"], 200);
  EXPECT_EQ(got["mesg"], "2个规划节点");
  EXPECT_EQ(got["data"].dump(), R"([{"node_no":"3","parent":"1"},{"node_no":"4","parent":"3"}])");
}

// The plan and the reset belong to the network's owner alone, the developer role included.
TEST_F(E2eTopology, PlanAndResetNeedTheOwner) {
  struct Case {
    std::string token;
    std::string net;
    int code;
    std::string mesg;
  };
  for (const Case& k : std::vector<Case>{{plain_, "B:300", 403, "您没有操作此网络的权限"},
                                         {dev_, "B:100", 403, "您没有操作此网络的权限"},
                                         {plain_, "B:999", 404, "未知标识：B:999"}}) {
    for (const platform::Json& reply :
         {GetJson(port_, "/api/topology/plan?t=" + k.token + "&name=" + k.net),
          Plan(k.token, k.net, "1:0"),
          SendForm(port_, "POST", "/api/topology/reset", {{"t", k.token}, {"name", k.net}})}) {
      EXPECT_EQ(reply["code"], k.code) << k.net << " " << reply.dump();
      EXPECT_EQ(reply["mesg"], k.mesg) << k.net;
    }
  }
  EXPECT_EQ(SetPars("B:300"), "1:0");
  EXPECT_EQ(db_->Scalar("SELECT parent FROM vantor.node WHERE network='B:300'"), "0");
}

// Nodes already not networked and offline are not counted; the plan stays.
TEST_F(E2eTopology, ResetCountsTheNodesItChanged) {
  Net("B:500", kPlainAccount);
  Node("B:500", 1, 0, 1, "'{\"online\":\"1\",\"node_name\":\"a\"}'");
  Node("B:500", 2, 1, 1, "NULL");
  Node("B:500", 3, -1, 1, "'{\"online\":\"0\"}'");
  db_->Exec("UPDATE vantor.node SET setpar=1 WHERE network='B:500' AND node_no=2");
  const auto reset = [&] {
    return SendForm(port_, "POST", "/api/topology/reset", {{"t", plain_}, {"name", "B:500"}});
  };
  platform::Json reply = reset();
  EXPECT_EQ(reply["code"], 200) << reply.dump();
  EXPECT_EQ(reply["mesg"], "2个节点被重置");
  EXPECT_EQ(db_->Column("SELECT CONCAT_WS('|',node_no,parent,setpar,JSON_VALUE(props,'$.online'),"
                        "JSON_VALUE(props,'$.node_name')) FROM vantor.node WHERE network='B:500' "
                        "ORDER BY node_no"),
            (std::vector<std::string>{"1|-1|0|0|a", "2|-1|1", "3|-1|0|0"}));
  EXPECT_EQ(reset()["mesg"], "0个节点被重置");
  // A node not networked but online, or without an online flag, is reset and counted.
  db_->Exec(
      "UPDATE vantor.node SET props='{\"online\":\"1\"}' WHERE network='B:500' AND node_no=1");
  db_->Exec("UPDATE vantor.node SET props='{}' WHERE network='B:500' AND node_no=3");
  EXPECT_EQ(reset()["mesg"], "2个节点被重置");
}

}  // namespace
}  // namespace e2e
