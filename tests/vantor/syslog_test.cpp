#include "vantor/syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vantor/store_fixture.h"

namespace vantor {
namespace {

using platform::Json;
using testing::ReplyCode;

constexpr std::uint64_t kMaintenance = ~std::uint64_t{0} << 40;  // every role bit

TEST(SysLogOwnerTest, MaintenanceTokenIsOwnerZero) {
  EXPECT_EQ(SysLogOwner(kMaintenance), 0);
  EXPECT_EQ(SysLogOwner(kMaintenance | 42), 0);
  EXPECT_EQ(SysLogOwner((std::uint64_t{1} << 40) | 42), 42);                    // administrator
  EXPECT_EQ(SysLogOwner((kMaintenance & ~(std::uint64_t{1} << 63)) | 42), 42);  // 23 bits
  EXPECT_EQ(SysLogOwner(42), 42);
}

class SysLogTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    AddNetwork("B:1", 7, "东门");
    AddNetwork("B:2", 0, "内部");
  }
  static shared::Node Node(std::string network, std::int64_t owner, std::string serial,
                           std::string name = "") {
    shared::Node n;
    n.Network = std::move(network);
    n.Owner = owner;
    n.Serial = std::move(serial);
    n.NodeNo = 2;
    if (!name.empty()) n.Props.prop().Set("node_name", std::move(name));
    return n;
  }
  void Write(const shared::Node& n, std::string_view event, const Json& data = nullptr) {
    ASSERT_FALSE(syslog(*pool_, n, event, data));
  }
  std::vector<std::int64_t> Ids(const Json& list) {
    std::vector<std::int64_t> out;
    for (const Json& e : list) out.push_back(e["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(SysLogTest, WriterStoresJsonTextAndTheTitleOfNow) {
  Write(Node("B:1", 7, "S1", "北<1>"), "create");
  Write(Node("B:1", 7, "S1"), "config", "a<b&c>");
  Write(Node("B:9", 7, "S9"), "offline", "heartbeat");  // a network without a row
  db().Exec("UPDATE network SET title='新' WHERE name='B:1'");
  const Json list = QrySysLog(*pool_, 7, 0, "", "", 10);
  ASSERT_EQ(list.size(), 3u);
  Json want = Json::parse(
      R"({"id":1,"owner":7,"node_no":2,"net_id":"B:1","net_name":"东门","node_name":"北<1>",)"
      R"("node_sn":"S1","event":"create","data":"null","created":0})");
  want["created"] = std::stoll(Scalar("SELECT UNIX_TIMESTAMP(created) FROM syslog WHERE id=1"));
  EXPECT_EQ(list[2].dump(), want.dump());
  EXPECT_EQ(list[1]["data"], R"("a\u003cb\u0026c\u003e")");
  EXPECT_EQ(list[0]["net_name"], "");
  EXPECT_EQ(list[0]["data"], R"("heartbeat")");
  EXPECT_EQ(Scalar("SELECT data FROM syslog WHERE id=2"), R"("a\u003cb\u0026c\u003e")");
}

TEST_F(SysLogTest, WriterNeverRaises) {
  db().Exec("DROP TABLE syslog");
  gavel::Error err;
  EXPECT_NO_THROW(err = syslog(*pool_, Node("B:1", 7, "S1"), "update"));
  EXPECT_TRUE(err);
}

// A deadlock that picks the transaction of the entry rolls all of it back: the writer raises
// it, where a caller that went on would commit nothing and take its writes for stored. The
// other side has written more, so that the server picks the entry's side.
TEST_F(SysLogTest, ADeadlockOfTheEntrysTransactionIsRaised) {
  db().Exec("CREATE TABLE heavy (id INT PRIMARY KEY)");
  tabula::Tx other = pool_->BeginTx();
  other.Exec("INSERT INTO heavy SELECT seq FROM seq_1_to_2000");
  other.Exec("SELECT id FROM syslog FOR UPDATE");  // the whole index: inserts wait
  tabula::Tx tx = pool_->BeginTx();
  tx.Exec("UPDATE network SET title='改' WHERE name='B:1'");
  std::atomic<bool> raised = false;
  gavel::Error err;
  std::thread entry([&] {
    try {
      err = syslog(tx, Node("B:1", 7, "S1"), "update");
    } catch (const platform::mysql::SqlFailure& f) {
      raised = f.number() == 1213;
    }
  });
  // Waits for the entry, which waits for this: the server ends the lighter side.
  for (int i = 0; i < 1000 && Scalar("SELECT COUNT(*) FROM information_schema.processlist "
                                     "WHERE info LIKE 'INSERT INTO syslog%'") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  other.Exec("UPDATE network SET title='又' WHERE name='B:1'");
  entry.join();
  other.Rollback();
  EXPECT_TRUE(raised) << err.Text();
}

TEST_F(SysLogTest, QueryByOwnerAnchorSerialAndText) {
  for (int i = 1; i <= 60; ++i) {
    Write(Node(i % 2 ? "B:1" : "B:2", i % 2 ? 7 : 0, "S" + std::to_string(i % 3),
               i == 41 ? "50%_off" : "n"),
          "update");
  }
  // Anchor 50, limit 10: the ten newest of owner 7 below id 50.
  EXPECT_EQ(Ids(QrySysLog(*pool_, 7, 50, "", "", 10)),
            (std::vector<std::int64_t>{49, 47, 45, 43, 41, 39, 37, 35, 33, 31}));
  // The maintenance token's owner id 0 sees exactly the entries of owner 0.
  const Json zero = QrySysLog(*pool_, SysLogOwner(kMaintenance), 0, "", "", 1000);
  EXPECT_EQ(zero.size(), 30u);
  for (const Json& e : zero) EXPECT_EQ(e["owner"], 0);
  EXPECT_EQ(Ids(QrySysLog(*pool_, 7, 10, "S1", "", 10)), (std::vector<std::int64_t>{7, 1}));
  // Part of the network title or of the node name; "%" and "_" act as wildcards.
  EXPECT_EQ(QrySysLog(*pool_, 7, 0, "", "东", 1000).size(), 30u);
  EXPECT_EQ(Ids(QrySysLog(*pool_, 7, 0, "", "0%_o", 10)), (std::vector<std::int64_t>{41}));
  EXPECT_EQ(QrySysLog(*pool_, 0, 0, "", "内_", 1000).size(), 30u);
  EXPECT_EQ(QrySysLog(*pool_, 7, 0, "", "' OR '1'='1", 10), Json::array());
  EXPECT_EQ(QrySysLog(*pool_, 8, 0, "", "", 10).dump(), "[]");
}

TEST_F(SysLogTest, PostChecksTheNodeAndItsOwner) {
  db().Exec(
      "INSERT INTO node (network,node_no,serial,props,created,updated) VALUES "
      "('B:1',3,'S1','{\"node_name\":\"北\"}',0,0),('B:2',1,'S2',NULL,0,0)");
  const nimbus::Localizer loc("zh-Hans");
  std::string mesg;
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 7, "S0", "config", "x", loc); }, &mesg), 404);
  EXPECT_EQ(mesg, "节点'S0'不存在");
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 8, "S1", "config", "x", loc); }, &mesg), 403);
  EXPECT_EQ(mesg, "节点'S1'不属于当前用户");
  // The maintenance token owns only the networks of owner 0.
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 0, "S1", "config", "x", loc); }), 403);
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 0, "S2", "shift", "", loc); }), 0);
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 7, "S1", "config", "a<b", loc); }), 0);
  // A data text whose JSON form does not fit its column whole: refused, nothing written.
  EXPECT_EQ(ReplyCode([&] { PostSysLog(*pool_, 7, "S1", "config", std::string(10923, '<'), loc); },
                      &mesg),
            400);
  EXPECT_EQ(mesg, "'data' longer than 65535 bytes as JSON text");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(owner,net_name,node_no,node_name,node_sn,event,data "
                   "ORDER BY id SEPARATOR '|') FROM syslog"),
            R"(0内部1S2shift""|7东门3北S1config"a\u003cb")");
}

// Texts longer than their columns are cut at a character boundary, counted as each column
// counts (characters for varchar), and the entry is kept. A data text whose JSON form is too
// long for its column loses characters, not the form's closing quote: the column always holds
// valid JSON, however the characters are escaped.
TEST_F(SysLogTest, LongTextsAreCutToTheirColumns) {
  const std::string title(100, 't');
  db().Exec("INSERT INTO network (name,owner,title,created,updated) VALUES ('B:3',7,'" + title +
            "',1,1)");
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xF0\x9F\x98\x80";  // U+1F600, four bytes each
  Write(Node("B:3", 7, std::string(70, 'S'), name), std::string(40, 'e'),
        std::string(70000, 'd') + "\xE4\xB8\xAD");
  Write(Node("B:3", 7, "S", std::string(63, 'n') + "\xE4\xB8\xAD\xE4\xB8\xAD"), "update",
        std::string(65532, 'x') + "\xE4\xB8\xAD");                // written with its quotes
  Write(Node("B:3", 7, "S"), "update", std::string(11000, '<'));  // six bytes each as JSON
  Write(Node("B:3", 7, "S"), "update", std::string(65533, 'y'));  // fits exactly
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(',',CHAR_LENGTH(net_name),CHAR_LENGTH(node_name),"
                   "LENGTH(node_name),CHAR_LENGTH(node_sn),CHAR_LENGTH(event),LENGTH(data)) "
                   "FROM syslog WHERE id=1"),
            "64,64,256,64,32,65535");
  // 63 characters and one of the two three-byte ones; the data ends before a character that
  // does not fit whole.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS(',',CHAR_LENGTH(node_name),LENGTH(data)) FROM syslog "
                   "WHERE id=2"),
            "64,65534");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(LENGTH(data),':',JSON_VALID(data),':',"
                   "CHAR_LENGTH(JSON_VALUE(data,'$')) ORDER BY id) FROM syslog"),
            "65535:1:65533,65534:1:65532,65534:1:10922,65535:1:65533");
}

}  // namespace
}  // namespace vantor
