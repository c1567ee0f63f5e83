// The monitoring and maintenance endpoints over nodes as their callers meet them: the
// indicators of "/api/inspect", the privileged look-up and version overwrite of "/api/touch",
// and the per-network counts of "/api/net/stat" with their 2 s cache.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

class E2eNodeTools : public E2eNodeData {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, which is where the inherited environment is brought up.
    serviceCfg_ = "dev_role: 2\n";
    E2eNodeData::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // lines below would still run.
    if (IsSkipped()) return;
    // The handler reads admin_ when a request arrives, not when the route is registered.
    central_.Route("GET", "/api/privileged",
                   [this](const standin::Recorded& r) { return PrivilegeFor(r, admin_); });
    dev_ = Login("c-dev")["data"]["token"];
    // Nodes left by the base data would alter the exact lists and counts, and could collide with
    // the serials that Put builds.
    db_->Exec("DELETE FROM vantor.node");
    db_->Exec("INSERT INTO vantor.network (name,owner,created,updated) VALUES ('B:300'," +
              std::to_string(kPlainAccount) + ",1,1),('B:400'," + std::to_string(kDevAccount) +
              ",1,1)");
  }

  // props goes into the statement as raw SQL, so the caller brings the quotes, as in '{}', or
  // passes NULL. A parent of 0 marks a root and -1 an unplaced node. The node number doubles as
  // the created value and updated starts at 1, so a later write to updated is easy to see.
  void Put(const std::string& net, int no, int parent, const std::string& props) {
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) "
        "VALUES ('" +
        net + "'," + std::to_string(no) + ",'" + Serial(net, no) + "'," + std::to_string(parent) +
        "," + props + "," + std::to_string(no) + ",1)");
  }
  // Drops the "B:" prefix and puts four zeros before the number: "B:100" and 1 give
  // "AP-0100-00001". The five-digit form holds only for node numbers below 10.
  static std::string Serial(const std::string& net, int no) {
    return "AP-0" + net.substr(2) + "-0000" + std::to_string(no);
  }
  // The outer SELECT yields one row even when no node has the serial, with NULL as its value. The
  // column text is spliced in as an expression, so CONCAT(props,rev) works as well as a plain
  // name.
  std::string Column(const std::string& column, const std::string& serial) {
    return db_
        ->Scalar("SELECT (SELECT " + column + " FROM vantor.node WHERE serial='" + serial + "')")
        .value_or("none");
  }
  platform::Json Inspect(const std::string& token, const std::string& net, const std::string& ind) {
    return GetJson(port_, "/api/inspect?t=" + token + "&net=" + net + "&ind=" + ind);
  }
  platform::Json Touch(const std::string& token, const std::string& sn, const std::string& props) {
    return SendForm(port_, "POST", "/api/touch", {{"t", token}, {"sn", sn}, {"props", props}});
  }
  // The tail is appended as it stands, so it has to begin with "&".
  platform::Json Stat(const std::string& token, const std::string& tail = "") {
    return GetJson(port_, "/api/net/stat?t=" + token + tail);
  }
  // The entries of a list as JSON texts, for lists in the database's order.
  static std::set<std::string> Entries(const platform::Json& list) {
    // A set ignores order but also merges equal entries, so a repeated entry would go unnoticed.
    // Key order within an entry still counts, as whole texts are compared.
    std::set<std::string> out;
    for (const platform::Json& e : list) out.insert(e.dump());
    return out;
  }

  std::string dev_;
};

TEST_F(E2eNodeTools, InspectRunsAnIndicatorOverAnOwnedNetwork) {
  Put("B:100", 1, 0, R"('{"node_name":"alpha"}')");
  Put("B:100", 2, 1, "'{}'");
  // Three serials report network 100, one network 200: 150 reports of the first, one of the
  // other.
  std::string rows =
      "INSERT INTO vantor.telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,"
      "updated) VALUES ";
  for (const std::string sn : {"T-1", "T-2", "T-3"})
    rows += "('" + sn + "',0,'system','net_id','',100,0,'S','',NOW(),NOW()),";
  rows += "('T-9',0,'system','net_id','',200,0,'S','',NOW(),NOW()),";
  // Dated 2030, this report would head the list if those of network 200 were not filtered out.
  rows += "('T-9',0,'ap','node_stats','other',0,-1,'A','x','2030-01-01 00:00:00',NOW()),";
  // The reports rotate over the three serials, 1 going to T-2 and 150 to T-1, so the newest
  // hundred have to be merged across devices. Each is one second later than the one before, which
  // leaves no ties in the order.
  for (int i = 1; i <= 150; ++i) {
    const std::string at =
        "DATE_ADD('2025-01-01 00:00:00', INTERVAL " + std::to_string(i) + " SECOND)";
    rows += "('T-" + std::to_string(i % 3 + 1) + "',0,'ap','node_stats','s" + std::to_string(i) +
            "',0,-1,'A','s" + std::to_string(i) + "'," + at + "," + at + "),";
  }
  // The latest upstream rate by update time, whatever the order of the rows.
  rows += "('AP-0100-00001',0,'ap','rate_up','',42,0,'A','b','2025-01-01','2025-06-01'),";
  // Created later and inserted last, yet updated earlier than the row above, so a choice by
  // creation time or row order would give 7 instead of 42.
  rows += "('AP-0100-00001',0,'ap','rate_up','',7,0,'A','a','2025-01-02','2025-01-02')";
  db_->Exec(rows);

  platform::Json r = Inspect(plain_, "100", "node_stats");
  ASSERT_EQ(r["code"], 200) << r.dump();
  const platform::Json& stats = r["data"];
  // The answer is capped at 100 of the 150 reports, newest first: s150 down to s51, whose creation
  // times lie 99 seconds apart.
  ASSERT_EQ(stats.size(), 100u);
  EXPECT_EQ(stats[0]["stat"], "s150");
  EXPECT_EQ(stats[99]["stat"], "s51");
  EXPECT_EQ(stats[0]["created"].get<std::int64_t>() - stats[99]["created"].get<std::int64_t>(), 99);
  EXPECT_EQ(stats[0]["time"], stats[0]["updated"]);
  EXPECT_EQ(stats[0]["created"], stats[0]["updated"]);
  EXPECT_EQ(std::vector<std::string>({"stat", "time", "created", "updated"}), [&] {
    std::vector<std::string> keys;
    for (const auto& item : stats[0].items()) keys.push_back(item.key());
    return keys;
  }());

  r = Inspect(plain_, "100", "lan_rates");
  ASSERT_EQ(r["code"], 200) << r.dump();
  // Node 2 has neither a name nor a rate report, and is still listed, with an empty name and a
  // rate of 0.
  EXPECT_EQ(Entries(r["data"]),
            (std::set<std::string>{
                R"({"node_no":1,"node_name":"alpha","serial":"AP-0100-00001","rate":42})",
                R"({"node_no":2,"node_name":"","serial":"AP-0100-00002","rate":0})"}));

  // A network with a row but no nodes or reports.
  for (const std::string ind : {"lan_rates", "node_stats"}) {
    r = Inspect(plain_, "300", ind);
    EXPECT_EQ(r["code"], 200) << ind;
    // Nothing to report is a success with null data, not an empty array.
    EXPECT_TRUE(r["data"].is_null()) << ind << r.dump();
  }
}

TEST_F(E2eNodeTools, InspectRefusals) {
  // An empty mesg means that only the code is checked. The owner's 404 for 999 shows that
  // existence is decided before ownership, which would have given 403.
  const struct {
    std::string token, net, ind;
    int code;
    std::string mesg;
  } cases[] = {
      {"plain", "100", "cpu", 400, "missing or invalid indicator"},
      {"plain", "200", "lan_rates", 403, "您没有操作此网络的权限"},
      {"plain", "999", "lan_rates", 404, "未知标识：B:999"},
      // The privileged reach another owner's network, not one that does not exist.
      {"admin", "100", "lan_rates", 200, ""},
      {"admin", "999", "lan_rates", 404, "未知标识：B:999"},
      {"plain", "0", "lan_rates", 400, ""},
  };
  for (const auto& c : cases) {
    const platform::Json r = Inspect(c.token == "admin" ? admin_ : plain_, c.net, c.ind);
    EXPECT_EQ(r["code"], c.code) << c.net << " " << r.dump();
    if (!c.mesg.empty()) {
      EXPECT_EQ(r["mesg"], c.mesg) << c.net;
    }
  }
  // The refusal of an unknown indicator carries the valid names as its data; they are sorted here
  // so that their order does not matter.
  const platform::Json r = Inspect(plain_, "100", "cpu");
  std::vector<std::string> names = r["data"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lan_rates", "node_stats"}));
}

TEST_F(E2eNodeTools, TouchFindsANodesNetworkAndRoot) {
  Put("B:100", 1, 0, "'{}'");
  Put("B:100", 2, 1, "'{}'");
  Put("B:300", 1, -1, "NULL");
  // The first serial is lower case and unpadded, and still finds AP-0100-00002, whose root is its
  // parent, node 1. An unplaced node answers -1 as its root.
  const struct {
    std::string token, sn;
    int code;
    std::string body;
  } cases[] = {
      {"admin", "ap-0100-2", 200, R"({"network":"B:100","root":1})"},
      {"admin", "AP-0300-00001", 200, R"({"network":"B:300","root":-1})"},
      {"admin", "AP-0300-00009", 404, R"("节点'AP-0300-00009'不存在")"},
      {"plain", "AP-0100-00001", 403, R"("您没有使用本API的权限")"},
  };
  for (const auto& c : cases) {
    const platform::Json r =
        GetJson(port_, "/api/touch?t=" + (c.token == "admin" ? admin_ : plain_) + "&sn=" + c.sn);
    EXPECT_EQ(r["code"], c.code) << c.sn << r.dump();
    // Both sides are JSON texts, which is why the expected messages include their double quotes.
    EXPECT_EQ(c.code == 200 ? r["data"].dump() : r["mesg"].dump(), c.body) << c.sn;
  }
}

TEST_F(E2eNodeTools, TouchSetsVersionPropertiesOnly) {
  Put("B:100", 1, 0, R"('{"app_ver":"1.0.0","node_name":"n","wild":"w","sys_ver":"1"}')");
  Put("B:100", 2, 1, "NULL");
  const std::string n1 = Serial("B:100", 1);
  // The stamps are in milliseconds; the second taken off leaves room for rounding.
  const std::int64_t before = Now() * 1000 - 1000;

  platform::Json r = Touch(admin_, "ap-0100-1", "sys_ver:2.1.0");
  ASSERT_EQ(r["code"], 200) << r.dump();
  // Only sys_ver changes. Keys that cannot be set through this call, such as "wild", survive, and
  // the keys come back sorted.
  EXPECT_EQ(Column("props", n1),
            R"({"app_ver":"1.0.0","node_name":"n","sys_ver":"2.1.0","wild":"w"})");
  EXPECT_EQ(Column("rev", n1), Column("updated", n1));
  EXPECT_GE(std::stoll(Column("rev", n1)), before);
  // An empty value removes the key; a NULL column is an empty set.
  ASSERT_EQ(Touch(admin_, n1, "sys_ver:,ap_ver:3")["code"], 200);
  EXPECT_EQ(Column("props", n1), R"({"ap_ver":"3","app_ver":"1.0.0","node_name":"n","wild":"w"})");
  ASSERT_EQ(Touch(admin_, Serial("B:100", 2), "mcu_ver:4.5.6")["code"], 200);
  EXPECT_EQ(Column("props", Serial("B:100", 2)), R"({"mcu_ver":"4.5.6"})");

  // Joins both columns into one snapshot, compared again at the end to show that no refused call
  // changed the properties or the revision.
  const std::string kept = Column("CONCAT(props,rev)", n1);
  r = Touch(admin_, n1, "node_name:x");
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "可设置这些属性");
  EXPECT_EQ(
      r["data"].dump(),
      R"({"ap_ver":"rom版本","app_ver":"app版本","mcu_ver":"mcu版本","sys_ver":"固件整体版本号"})");
  // An unknown node is 403 when writing, though the look-up without props answers 404. The pair
  // "sys_ver:1,bad key:2" has a valid first half, which must not be stored on its own.
  const struct {
    std::string token, sn, props;
    int code;
    std::string mesg;
  } refused[] = {
      {"admin", "AP-0100-00009", "sys_ver:1", 403, "节点'AP-0100-00009'不存在"},
      {"plain", n1, "sys_ver:1", 403, "您没有使用本API的权限"},
      {"admin", n1, "sys_ver:1,bad key:2", 400, ""},
      {"admin", "nope", "sys_ver:1", 400, ""},
  };
  for (const auto& c : refused) {
    r = Touch(c.token == "admin" ? admin_ : plain_, c.sn, c.props);
    EXPECT_EQ(r["code"], c.code) << c.sn << " " << c.props << r.dump();
    if (!c.mesg.empty()) {
      EXPECT_EQ(r["mesg"], c.mesg);
    }
  }
  EXPECT_EQ(Column("CONCAT(props,rev)", n1), kept);
}

TEST_F(E2eNodeTools, ConcurrentTouchesOfOneNodeAllLand) {
  Put("B:100", 1, 0, R"('{"node_name":"n"}')");
  const std::vector<std::string> keys = {"mcu_ver", "ap_ver", "app_ver", "sys_ver"};
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each of
    // the four keys is written four times, with the values 0 to 3.
    callers.emplace_back([&, i] {
      const std::string& key = keys[static_cast<std::size_t>(i) % keys.size()];
      if (Touch(admin_, Serial("B:100", 1), key + ":" + std::to_string(i / 4))["code"] == 200)
        ++answered;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered, 16);
  const platform::Json props = platform::ParseJson(Column("props", Serial("B:100", 1)));
  // The last writer of a key is not predictable, so only its presence is checked. A call that
  // wrote back a stale copy of the whole property set could drop another caller's key.
  for (const std::string& key : keys) EXPECT_TRUE(props.contains(key)) << props.dump();
  EXPECT_EQ(props["node_name"], "n");
}

TEST_F(E2eNodeTools, StatCountsTheCallersOwnNetworks) {
  // A root with two children, all online; a child without "online"; one unplaced and one
  // whose parent is missing (online, yet unused).
  Put("B:100", 1, 0, R"('{"online":"1"}')");
  Put("B:100", 2, 1, R"('{"online":"1"}')");
  Put("B:100", 3, 1, R"('{"online":"true"}')");
  Put("B:100", 4, 2, "'{}'");
  Put("B:100", 5, -1, R"('{"online":"1"}')");
  Put("B:100", 6, 7, R"('{"online":"1"}')");
  Put("B:300", 1, -1, R"('{"online":"1"}')");
  Put("B:300", 2, -1, "NULL");
  Put("B:400", 1, 0, R"('{"online":"1"}')");
  // Nodes 1 to 3 are online, as "1" and "true" both count, node 4 is offline, and 5 and 6 are
  // unused: 3 + 1 + 2 = 6. Unused nodes are left out of the other two counts whatever their
  // "online" says.
  const std::string b100 = R"({"network":"B:100","total":6,"online":3,"offline":1,"unused":2})";
  const std::string b300 = R"({"network":"B:300","total":2,"online":0,"offline":0,"unused":2})";

  platform::Json r = Stat(plain_);
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Entries(r["data"]), (std::set<std::string>{b100, b300}));
  EXPECT_EQ(Stat(plain_, "&network=B:300")["data"].dump(), "[" + b300 + "]");
  // Another owner's network, or none, is no entry: for the developer role too.
  for (const auto& [token, tail] : std::vector<std::pair<std::string, std::string>>{
           {plain_, "&network=B:400"}, {plain_, "&network=B:999"}, {dev_, "&network=B:100"}}) {
    r = Stat(token, tail);
    EXPECT_EQ(r["code"], 200) << tail;
    EXPECT_TRUE(r["data"].is_null()) << tail << r.dump();
  }
  EXPECT_EQ(Stat(dev_)["data"].dump(),
            R"([{"network":"B:400","total":1,"online":1,"offline":0,"unused":0}])");
  // A network without nodes is all zeros.
  EXPECT_EQ(Stat(admin_)["data"].dump(),
            R"([{"network":"B:200","total":0,"online":0,"offline":0,"unused":0}])");

  // The list stays for 2 s per caller and argument; another argument is counted on its own.
  db_->Exec("UPDATE vantor.node SET props='{\"online\":\"0\"}' WHERE network='B:100'");
  // Still the old counts, provided that this call comes within 2 s of the first one without an
  // argument.
  EXPECT_EQ(Entries(Stat(plain_)["data"]), (std::set<std::string>{b100, b300}));
  // This caller has not asked with this argument before, so the count is fresh: the four placed
  // nodes are now offline, and the two unused ones stay unused.
  EXPECT_EQ(Stat(plain_, "&network=B:100")["data"].dump(),
            R"([{"network":"B:100","total":6,"online":0,"offline":4,"unused":2}])");
  // Polls until the cached list has expired and the old B:100 entry is gone from the answer.
  EXPECT_TRUE(
      Eventually([&] { return Stat(plain_)["data"].dump().find(b100) == std::string::npos; }));
}

}  // namespace
}  // namespace e2e
