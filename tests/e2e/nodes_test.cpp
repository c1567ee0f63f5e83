// "/api/node/replace", "/api/nodes" and "/api/node/summary" as maintenance tools and client
// applications meet them: hardware replacement and its refusals, the administrators' look-up
// of a serial or a network, the bulk edit under the revision rule, and the node counts with
// the rates of the latest root node.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr char kA1[] = "AP-0002-00001";
constexpr char kA2[] = "AP-0002-00002";
constexpr char kA3[] = "AP-0002-00003";
constexpr char kA4[] = "AP-0002-00004";
constexpr char kB1[] = "AP-0002-00009";  // the administrator's

class E2eNodes : public E2eNodeData {
 protected:
  void SetUp() override {
    E2eNodeData::SetUp();
    if (IsSkipped()) return;
    ServeFwVer(central_);
    db_->Exec("DELETE FROM vantor.node");
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:17'," +
              std::to_string(kPlainAccount) + ",'Net 17',1,1)");
    Put("B:100", 1, kA1, 0, 0,
        R"('{"node_name":"n1","node_type":"0","online":"1","gateway":"1","tx":"54321",)"
        R"("rx":"12345.5","extra":"x"}')",
        5000);
    Put("B:100", 2, kA2, 1, 1, R"('{"online":"0","gateway":"10.0.0.1","node_type":"1"}')", 9000);
    Put("B:100", 3, kA3, -1, 0, "NULL", 1000);
    Put("B:17", 1, kA4, 0, 0, R"('{"online":"true","tx":"7"}')", 4000);
    Put("B:200", 1, kB1, 0, 0, R"('{"online":"1"}')", 1);
    db_->Exec(
        "INSERT INTO vantor.device (network,node,type,macaddr,created,updated) VALUES "
        "('B:100',1,'net','m1',1,1),('B:100',1,'usb','m2',1,1),('B:17',1,'net','m3',1,1)");
  }

  void Put(const std::string& net, int no, const std::string& serial, int parent, int root,
           const std::string& props, std::int64_t updated) {
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,root,props,rev,created,updated) "
        "VALUES ('" +
        net + "'," + std::to_string(no) + ",'" + serial + "'," + std::to_string(parent) + "," +
        std::to_string(root) + "," + props + ",10,1," + std::to_string(updated) + ")");
  }
  // serial, node_no, parent, rev and props of the node that where selects, or "none".
  std::string Row(const std::string& where) {
    return db_
        ->Scalar(
            "SELECT (SELECT CONCAT_WS('|',serial,node_no,parent,rev,IFNULL(props,'NULL')) "
            "FROM vantor.node WHERE " +
            where + ")")
        .value_or("none");
  }
  std::string Props(const std::string& serial) {
    return db_->Scalar("SELECT (SELECT props FROM vantor.node WHERE serial='" + serial + "')")
        .value_or("none");
  }
  static bool SameJson(const std::string& got, const std::string& want) {
    return nlohmann::json::parse(got) == nlohmann::json::parse(want);
  }
  platform::Json Replace(const std::string& token,
                         std::vector<std::pair<std::string, std::string>> form) {
    form.emplace_back("t", token);
    return SendForm(port_, "POST", "/api/node/replace", form);
  }
  platform::Json Edit(const std::string& token, const std::string& lines) {
    return SendForm(port_, "POST", "/api/nodes", {{"t", token}, {"props", lines}});
  }
};

TEST_F(E2eNodes, ReplacementMovesTheRowOntoTheNewSerial) {
  const std::string before = Row("node_no=2 AND network='B:100'");
  // Kept as sent: lower case, not a serial at all.
  platform::Json r = Replace(plain_, {{"old_sn", kA2}, {"new_sn", "new hw/2"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Row("node_no=2 AND network='B:100'"), "new hw/2" + before.substr(before.find('|')));

  r = Replace(plain_, {{"old_sn", kA1}, {"new_sn", "ap-0002-00077"}, {"props", "foo:bar,online:"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_TRUE(SameJson(Props("ap-0002-00077"),
                       R"({"node_name":"n1","node_type":"0","gateway":"1","tx":"54321",)"
                       R"("rx":"12345.5","extra":"x","foo":"bar"})"))
      << Props("ap-0002-00077");
  // A bulk edit meets the serial stored in lower case.
  ASSERT_EQ(Edit(plain_, "serial:AP-0002-00077,rev:50,node_name:moved")["code"], 200);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(rev,JSON_VALUE(props,'$.node_name')) FROM vantor.node "
                        "WHERE node_no=1 AND network='B:100'"),
            "50moved");
  // A NULL column merges as an empty set.
  ASSERT_EQ(Replace(plain_, {{"old_sn", kA3}, {"new_sn", "X3"}, {"props", "a:1"}})["code"], 200);
  EXPECT_EQ(Props("X3"), R"({"a":"1"})");

  const struct {
    std::string token, oldSn, newSn;
    int code;
    std::string mesg;
  } refused[] = {
      {"plain", "NOPE", "Y", 404, "file does not exist"},
      {"plain", "X3", kB1, 409, "SN已存在"},
      // No role is exempt from the owner check.
      {"admin", "X3", "Z", 403, "节点'X3'不属于当前用户"},
      {"plain", kB1, "Z", 403, "节点'AP-0002-00009'不属于当前用户"},
      // More than the serial column holds, refused as the serial parser refuses it.
      {"plain", "X3", std::string(65, 'Z'), 400, "serial must not exceed 64 characters"},
      {"plain", "X3", "Z\xff", 400, "invalid serial"},
  };
  const std::string kept = Row("serial='X3'");
  for (const auto& c : refused) {
    r = Replace(c.token == "admin" ? admin_ : plain_, {{"old_sn", c.oldSn}, {"new_sn", c.newSn}});
    EXPECT_EQ(r["code"], c.code) << c.oldSn << " " << r.dump();
    EXPECT_EQ(r["mesg"], c.mesg) << c.oldSn;
  }
  EXPECT_EQ(Row("serial='X3'"), kept);
  EXPECT_EQ(Row("serial='Z'"), "none");
  // The column counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "序";
  ASSERT_EQ(Replace(plain_, {{"old_sn", "X3"}, {"new_sn", wide}})["code"], 200);
  EXPECT_EQ(Row("serial='" + wide + "'"), wide + kept.substr(kept.find('|')));
}

// Two replacements of one node at once, to two new serials or to the same one: one moves the
// node, the other is refused as when its new serial is taken (or, coming after, finds the old
// serial gone), never with a 500; the node holds the winner's serial and properties.
TEST_F(E2eNodes, ConcurrentReplacementsOfOneNodeHaveOneWinner) {
  constexpr int kRounds = 12;
  std::string current = kA2;
  for (int round = 0; round < kRounds; ++round) {
    const bool same = round % 2 == 1;
    std::atomic<int> ready{0};
    platform::Json answers[2];
    std::vector<std::thread> racers;
    for (int k = 0; k < 2; ++k) {
      racers.emplace_back([&, k] {
        const std::string by = std::to_string(round) + (same || k == 0 ? "a" : "b");
        ++ready;
        while (ready < 2) std::this_thread::yield();
        answers[k] = SendForm(port_, "POST", "/api/node/replace",
                              {{"t", plain_},
                               {"old_sn", current},
                               {"new_sn", "R-" + by},
                               {"props", "remark:" + by + std::to_string(k)}},
                              30s);
      });
    }
    for (std::thread& t : racers) t.join();
    const int winner = answers[0]["code"] == 200 ? 0 : 1;
    const platform::Json& loser = answers[1 - winner];
    ASSERT_EQ(answers[winner]["code"], 200) << round << answers[winner].dump();
    EXPECT_TRUE(loser["code"] == 409 || loser["code"] == 404) << round << loser.dump();
    if (loser["code"] == 409) {
      EXPECT_EQ(loser["mesg"], "SN已存在") << round;
    }
    const std::string by = std::to_string(round) + (same || winner == 0 ? "a" : "b");
    current = "R-" + by;
    EXPECT_EQ(db_->Scalar("SELECT CONCAT(serial,' ',JSON_VALUE(props,'$.remark')) FROM "
                          "vantor.node WHERE network='B:100' AND node_no=2"),
              current + " " + by + std::to_string(winner))
        << round;
  }
}

TEST_F(E2eNodes, AdministratorsLocateASerialOrANetwork) {
  const struct {
    std::string ident;
    int code;
    std::string data;
  } cases[] = {
      {"ap-0002-00002", 200,
       R"([{"network":"B:100","node_no":2,"serial":"AP-0002-00002","parent":1}])"},
      {"b:17", 200, R"([{"network":"B:17","node_no":1,"serial":"AP-0002-00004","parent":0}])"},
      {"17", 200, R"([{"network":"B:17","node_no":1,"serial":"AP-0002-00004","parent":0}])"},
      {"B:100", 200,
       R"([{"network":"B:100","node_no":1,"serial":"AP-0002-00001","parent":0},)"
       R"({"network":"B:100","node_no":2,"serial":"AP-0002-00002","parent":1},)"
       R"({"network":"B:100","node_no":3,"serial":"AP-0002-00003","parent":-1}])"},
      {"B:101", 404, "null"},
  };
  db_->Exec("INSERT INTO vantor.network (name,owner,created,updated) VALUES ('B:18',1,1,1)");
  for (const auto& c : cases) {
    const platform::Json r = GetJson(port_, "/api/nodes?t=" + admin_ + "&ident=" + c.ident);
    EXPECT_EQ(r["code"], c.code) << c.ident << r.dump();
    if (c.code == 200) {
      EXPECT_EQ(r["data"].dump(), c.data) << c.ident;
    }
  }
  EXPECT_EQ(GetJson(port_, "/api/nodes?t=" + admin_ + "&ident=b:101")["mesg"], "网络'B:101'不存在");
  EXPECT_EQ(GetJson(port_, "/api/nodes?t=" + admin_ + "&ident=B:18")["data"].dump(), "[]");
  const platform::Json r = GetJson(port_, "/api/nodes?t=" + plain_ + "&ident=B:100");
  EXPECT_EQ(r["code"], 403);
  EXPECT_EQ(r["mesg"], "您必须是以下角色（之一）：管理员");
}

TEST_F(E2eNodes, BulkEditWritesNewerRevisionsOfTheCallersNodes) {
  const std::string a1 = Row("serial='AP-0002-00001'");
  platform::Json r = Edit(plain_,
                          "\n serial:ap-0002-00002,rev:11,parent:-1,node_name:two,online: \n"
                          "serial:AP-0002-00003,rev:12,app_ver:1.2.3,mcu_ver:4.5.6,node_type:2\n"
                          "serial:AP-0002-00004,rev:13,parent:0,node_name:four,tx:5\n"
                          "serial:AP-0002-00001,rev:10,node_name:stale\n");
  ASSERT_EQ(r["code"], 200) << r.dump();
  // parent -1 set, an empty value removes its key, keys nodes do not define are dropped.
  const std::string a2 = Row("serial='AP-0002-00002'");
  EXPECT_TRUE(a2.starts_with("AP-0002-00002|2|-1|11|")) << a2;
  EXPECT_TRUE(SameJson(a2.substr(a2.rfind('|') + 1),
                       R"({"gateway":"10.0.0.1","node_name":"two","node_type":"1","sys_ver":"-"})"))
      << a2;
  // Without "parent" the stored one stays; node_type is never taken from a line; the master
  // version is stamped.
  const std::string a3 = Row("serial='AP-0002-00003'");
  EXPECT_TRUE(a3.starts_with("AP-0002-00003|3|-1|12|")) << a3;
  EXPECT_TRUE(SameJson(a3.substr(a3.rfind('|') + 1),
                       R"({"app_ver":"1.2.3","mcu_ver":"4.5.6","sys_ver":"7.7.7"})"))
      << a3;
  EXPECT_TRUE(Row("serial='AP-0002-00004'").starts_with("AP-0002-00004|1|0|13|"));
  // A revision not newer than the stored one is skipped.
  EXPECT_EQ(Row("serial='AP-0002-00001'"), a1);
  EXPECT_GE(std::stoll(db_->Scalar("SELECT updated FROM vantor.node WHERE serial='AP-0002-00003'")
                           .value_or("0")),
            Now() * 1000 - 60000);
}

TEST_F(E2eNodes, BulkEditRefusesAndWritesNothing) {
  const std::string before = db_->Scalar(
                                    "SELECT GROUP_CONCAT(serial,rev,parent,IFNULL(props,'N') "
                                    "ORDER BY serial) FROM vantor.node")
                                 .value_or("");
  const struct {
    std::string lines;
    int code;
    std::string mesg;
  } cases[] = {
      {"serial:AP-0002-00001,rev:20,parent:9", 400,
       "props中包含非法的'parent'（允许-1~8）（serial:AP-0002-00001,rev:20,parent:9）"},
      {"serial:AP-0002-00001,rev:20,parent:x", 400,
       "props中包含非法的'parent'（允许-1~8）（serial:AP-0002-00001,rev:20,parent:x）"},
      {"  serial:nope,rev:20  ", 400, "props中缺少'serial'或其值不合规（serial:nope,rev:20）"},
      {"serial:AP-0002-00001,rev:0", 400,
       "props中缺少'rev'或其值不是正整数（serial:AP-0002-00001,rev:0）"},
      {"serial:AP-0002-00001", 400, "props中缺少'rev'或其值不是正整数（serial:AP-0002-00001）"},
      {"serial:AP-0002-00001,rev:20,bad key:1", 400, "key format error"},
      {"\n  \n", 400, "props中应至少包含一个有效节点属性"},
      {"serial:AP-0002-00001,rev:20,node_name:x\nserial:AP-0002-00055,rev:20", 404,
       "节点'AP-0002-00055'不存在"},
      {"serial:AP-0002-00001,rev:20\nserial:AP-0002-00009,rev:20", 403, "您没有操作此网络的权限"},
  };
  // A refused line: the rule is the message, the checker's text the data.
  constexpr char kRule[] = "CSV格式的key:val对（val为空表示删除该属性，多个节点以换行符分隔）";
  for (const auto& c : cases) {
    const platform::Json r = Edit(plain_, c.lines);
    EXPECT_EQ(r["code"], c.code) << c.lines << r.dump();
    if (c.code == 400) {
      EXPECT_EQ(r["mesg"], kRule) << c.lines;
      EXPECT_TRUE(r["data"].get<std::string>().starts_with(c.mesg)) << c.lines << r.dump();
    } else {
      EXPECT_EQ(r["mesg"], c.mesg) << c.lines;
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(serial,rev,parent,IFNULL(props,'N') ORDER BY serial) "
                        "FROM vantor.node")
                .value_or(""),
            before);
  // Every missing serial is named.
  const platform::Json r = Edit(plain_, "serial:AP-0002-00056,rev:2\nserial:AP-0002-00055,rev:2");
  EXPECT_TRUE(r["mesg"] == "节点'AP-0002-00055,AP-0002-00056'不存在" ||
              r["mesg"] == "节点'AP-0002-00056,AP-0002-00055'不存在")
      << r.dump();
  EXPECT_EQ(SendForm(port_, "POST", "/api/nodes", {{"t", plain_}})["code"], 400);
}

TEST_F(E2eNodes, ConcurrentBulkEditsKeepTheNewestRevision) {
  // Versions the central service knows, so that the editors share one cached answer.
  db_->Exec(
      "UPDATE vantor.node SET props='{\"app_ver\":\"1.2.3\",\"mcu_ver\":\"4.5.6\"}' "
      "WHERE serial IN ('AP-0002-00002','AP-0002-00003')");
  constexpr int kEditors = 16;
  std::vector<std::thread> editors;
  std::atomic<int> answered{0};
  for (int i = 0; i < kEditors; ++i) {
    editors.emplace_back([&, i] {
      const std::string rev = std::to_string(100 + (i * 7) % kEditors);
      if (Edit(plain_, "serial:AP-0002-00002,rev:" + rev + ",node_name:n" + rev +
                           "\nserial:AP-0002-00003,rev:" + rev + ",remark:r" + rev)["code"] == 200)
        ++answered;
    });
  }
  for (std::thread& t : editors) t.join();
  EXPECT_EQ(answered, kEditors);
  const std::string last = std::to_string(100 + kEditors - 1);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(rev,JSON_VALUE(props,'$.node_name')) FROM vantor.node "
                        "WHERE serial='AP-0002-00002'"),
            last + "n" + last);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(rev,JSON_VALUE(props,'$.remark')) FROM vantor.node "
                        "WHERE serial='AP-0002-00003'"),
            last + "r" + last);
}

// Bulk edits of a network's nodes, creations and deletions in that network at once: all of
// them lock the network's row before its nodes' rows, so none ends in a deadlock's 500.
TEST_F(E2eNodes, BulkEditsCreationsAndDeletionsInOneNetworkNeverFail) {
  constexpr int kEditors = 8, kCreators = 8, kRounds = 20;
  // Among a few hundred networks the edit's read starts from the nodes, as it does on a
  // server in use (among a handful it starts from the networks).
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,created,updated) "
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n<300) "
      "SELECT CONCAT('B:',5000+n),1,'other',1,1 FROM s");
  // Versions the central service knows: the editors share one cached answer.
  db_->Exec(
      "UPDATE vantor.node SET props='{\"app_ver\":\"1.2.3\",\"mcu_ver\":\"4.5.6\"}' "
      "WHERE network='B:100'");
  std::vector<std::thread> callers;
  std::vector<std::vector<platform::Json>> answers(kEditors + kCreators);
  std::atomic<int> ready{0};
  for (int c = 0; c < kEditors + kCreators; ++c) {
    callers.emplace_back([&, c] {
      ++ready;
      while (ready < kEditors + kCreators) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (c < kEditors) {
          const std::string rev = std::to_string(100 + round * kEditors + c);
          const std::string lines = "serial:" + std::string(kA3) + ",rev:" + rev +
                                    ",remark:" + rev + "\nserial:" + kA1 + ",rev:" + rev +
                                    "\nserial:" + kA2 + ",rev:" + rev;
          answers[c].push_back(
              SendForm(port_, "POST", "/api/nodes", {{"t", plain_}, {"props", lines}}, 30s));
          continue;
        }
        // A full network refuses a creation with 507, after taking the same locks.
        const std::string serial = "AP-0003-" + std::to_string(10000 + c * kRounds + round);
        answers[c].push_back(SendForm(
            port_, "POST", "/api/node",
            {{"t", plain_}, {"network", "B:100"}, {"serial", serial}, {"props", "node_type:1"}},
            30s));
        answers[c].push_back(SendForm(
            port_, "DELETE", "/api/node?" + Form({{"t", plain_}, {"serial", serial}, {"rev", "1"}}),
            {}, 30s));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kEditors + kCreators; ++c) {
    for (const platform::Json& a : answers[c]) {
      if (c < kEditors) {
        EXPECT_EQ(a["code"], 200) << a.dump();
      } else {
        EXPECT_TRUE(a["code"] == 200 || a["code"] == 507) << a.dump();
      }
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.node WHERE network='B:100'"), "3");
  const std::string last = std::to_string(100 + kRounds * kEditors - 1);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(rev,JSON_VALUE(props,'$.remark')) FROM vantor.node "
                        "WHERE serial='" +
                        std::string(kA3) + "'"),
            last + last);
}

TEST_F(E2eNodes, SummaryCountsTheCallersNodes) {
  const std::string dev = Login("c-dev")["data"]["token"];
  const struct {
    std::string token, tail, data;
  } cases[] = {
      // The rates are the root row's (root column 0) with the latest update: A1's, not A4's
      // and not A2's (root 1); "gateway" that is an address counts as normal.
      {plain_, "",
       R"({"total":4,"online":1,"offline":3,"gateway":1,"normal":3,"device":3,"uprate":54321,)"
       R"("downrate":12345.5})"},
      {plain_, "&network=B:17",
       R"({"total":1,"online":0,"offline":1,"gateway":0,"normal":1,"device":1,"uprate":7,)"
       R"("downrate":0})"},
      {plain_, "&network=B:200",
       R"({"total":0,"online":0,"offline":0,"gateway":0,"normal":0,"device":0,"uprate":0,)"
       R"("downrate":0})"},
      {dev, "",
       R"({"total":0,"online":0,"offline":0,"gateway":0,"normal":0,"device":0,"uprate":0,)"
       R"("downrate":0})"},
  };
  for (const auto& c : cases) {
    const platform::Json r = GetJson(port_, "/api/node/summary?t=" + c.token + c.tail);
    EXPECT_EQ(r["code"], 200) << c.tail << r.dump();
    EXPECT_EQ(r["data"].dump(), c.data) << c.tail;
  }
  for (const std::string bad : {"B:x", "17", "b:17"}) {
    const platform::Json r = GetJson(port_, "/api/node/summary?t=" + plain_ + "&network=" + bad);
    EXPECT_EQ(r["code"], 400) << bad;
    EXPECT_EQ(r["mesg"], "network的值为空或者不合法") << bad;
  }
  // A rate that is no number fails the request.
  db_->Exec("UPDATE vantor.node SET props='{\"tx\":\"fast\"}' WHERE serial='AP-0002-00001'");
  EXPECT_EQ(GetJson(port_, "/api/node/summary?t=" + plain_)["code"], 500);
}

}  // namespace
}  // namespace e2e
