#include "vantor/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/caches.h"
#include "vantor/node_env.h"
#include "vantor/store_fixture.h"

namespace vantor {
namespace {

using testing::NowMillis;
using testing::ReplyCode;

TEST(FreeNodeNoTest, SmallestUnusedFromOne) {
  const struct {
    std::vector<std::int64_t> used;
    std::int64_t want;
  } cases[] = {
      {{}, 1}, {{1, 2, 4}, 3}, {{2, 3}, 1}, {{1, 2, 3}, 4}, {{4, 2, 1}, 3}, {{-1, 0, 1}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(FreeNodeNo(c.used), c.want);
}

class NodeStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    AddNetwork("B:1", 7, "东门");
    AddNetwork("B:2", 8, "西门");
    env_.fwVer = [](const std::string& key) -> std::optional<std::string> {
      if (key == "1.0.0\n2.0.0") return "V1";
      return std::nullopt;
    };
    env_.lockProps = [this](const std::string& serial, const set::Set& keys,
                            std::chrono::seconds life) -> std::function<void()> {
      const std::lock_guard lock(mu_);
      locks_[serial] = {keys, life};
      return nullptr;
    };
    env_.evictNetNodes = [this](const std::string& network) {
      const std::lock_guard lock(mu_);
      evicted_.push_back(network);
    };
  }

  static shared::Node Make(std::string network, std::int64_t owner, std::string serial,
                           nimbus::Prop::Map props, std::int64_t rev = 1, std::int64_t no = 0) {
    shared::Node n;
    n.Network = std::move(network);
    n.Owner = owner;
    n.Serial = std::move(serial);
    n.Props.prop() = nimbus::Prop(std::move(props));
    n.Rev = rev;
    n.NodeNo = no;
    return n;
  }
  // Saves node in a transaction of its own and returns the reply code it raised (0: none).
  std::int64_t SaveTx(shared::Node& node, std::int64_t lock = 0, std::string* mesg = nullptr) {
    return ReplyCode(
        [&] {
          tabula::Begin(*pool_, [&](tabula::Tx& tx) {
            return Save(node, tx, lock, loc_, env_);
          }).Keep();
        },
        mesg);
  }
  void InsertNode(std::string_view network, std::int64_t no, std::string_view props = "{}",
                  std::int64_t parent = -1, std::int64_t created = 1) {
    db().Exec("INSERT INTO node (network,node_no,serial,parent,props,created,updated) VALUES ('" +
              std::string(network) + "'," + std::to_string(no) + ",'" + std::string(network) + "-" +
              std::to_string(no) + "'," + std::to_string(parent) + ",'" + std::string(props) +
              "'," + std::to_string(created) + "," + std::to_string(created) + ")");
  }
  std::string Events() {
    std::string out;
    for (const support::Row& r :
         db().Query("SELECT event,node_sn,IFNULL(data,'-') FROM syslog ORDER BY id")) {
      out += *r[0] + ":" + *r[1] + ":" + *r[2] + ";";
    }
    return out;
  }
  // Waits until another connection of the test's account runs a locking read (the one that
  // waits for the row the caller's transaction holds).
  void AwaitLockWait() {
    for (int i = 0; i < 2000; ++i) {
      if (Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                 "WHERE DB=DATABASE() AND ID<>CONNECTION_ID() AND INFO LIKE '%FOR UPDATE'") !=
          "0") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no locking read waits";
  }

  NodeEnv env_;
  nimbus::Localizer loc_{"zh-Hans"};
  std::mutex mu_;
  std::map<std::string, std::pair<set::Set, std::chrono::seconds>> locks_;
  std::vector<std::string> evicted_;
};

TEST_F(NodeStoreTest, CreateAllocatesTheFreeNumber) {
  const struct {
    const char* network;
    std::vector<std::int64_t> used;
    std::int64_t want;
  } cases[] = {
      {"B:11", {}, 1}, {"B:12", {1, 2, 4}, 3}, {"B:13", {2, 3}, 1}, {"B:14", {1, 2, 3}, 4}};
  for (const auto& c : cases) {
    AddNetwork(c.network, 7);
    for (const std::int64_t no : c.used) InsertNode(c.network, no, R"({"node_type":"1"})");
    shared::Node n = Make(c.network, 7, std::string("new-") + c.network, {{"node_type", "1"}});
    ASSERT_EQ(SaveTx(n), 0) << c.network;
    EXPECT_EQ(n.NodeNo, c.want) << c.network;
    EXPECT_EQ(Scalar("SELECT node_no FROM node WHERE serial='new-" + std::string(c.network) + "'"),
              std::to_string(c.want));
  }
  EXPECT_EQ(evicted_, (std::vector<std::string>{"B:11", "B:12", "B:13", "B:14"}));

  // What was stored: the encoded incoming properties, both times, the revision; one entry.
  shared::Node n =
      Make("B:1", 7, "S1", {{"node_type", "0"}, {"node_name", "a， b"}, {"x", "y"}}, 5);
  ASSERT_EQ(SaveTx(n), 0);
  EXPECT_EQ(Scalar("SELECT CONCAT(props,'|',rev,'|',created=updated) FROM node WHERE serial='S1'"),
            R"({"node_name":"a， b","node_type":"0"}|5|1)");
  EXPECT_EQ(n.Created, n.Updated);
  EXPECT_EQ(Events().substr(Events().rfind("create:S1")), "create:S1:null;");
  EXPECT_EQ(Scalar("SELECT CONCAT(owner,net_name,node_no,node_name) FROM syslog "
                   "WHERE node_sn='S1'"),
            "7东门1a， b");
}

TEST_F(NodeStoreTest, CreateRefusals) {
  for (int i = 1; i <= 7; ++i) InsertNode("B:1", i, R"({"node_type":"1"})");
  shared::Node eighth = Make("B:1", 7, "S8", {{"node_type", "1"}});
  ASSERT_EQ(SaveTx(eighth), 0);
  EXPECT_EQ(eighth.NodeNo, 8);
  shared::Node ninth = Make("B:1", 7, "S9", {{"node_type", "1"}});
  std::string mesg;
  EXPECT_EQ(SaveTx(ninth, 0, &mesg), 507);
  EXPECT_EQ(mesg, "网络'B:1'的节点数已经到达上限");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node WHERE network='B:1'"), "8");

  InsertNode("B:2", 1, R"({"node_type":"0","node_name":"东"})");
  const struct {
    nimbus::Prop::Map props;
    std::int64_t code;
  } cases[] = {
      {{{"node_name", "西"}}, 400},                      // no node_type
      {{{"node_type", "0"}}, 409},                       // a second main node
      {{{"node_type", "0x0"}}, 409},                     // reads as 0
      {{{"node_type", "main"}}, 409},                    // does not read: a main node
      {{{"node_type", "1"}, {"node_name", "东"}}, 406},  // the name is taken
  };
  for (const auto& c : cases) {
    shared::Node n = Make("B:2", 8, "X", c.props);
    EXPECT_EQ(SaveTx(n, 0, &mesg), c.code) << c.props.begin()->second;
    if (c.code == 400) {
      EXPECT_EQ(mesg, "新建节点未提供'node_type'");
    } else if (c.code == 409) {
      EXPECT_EQ(mesg, "网络'B:2'已经有根节点");
    }
  }
  shared::Node sub = Make("B:2", 8, "X", {{"node_type", "1"}});
  EXPECT_EQ(SaveTx(sub), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node WHERE network='B:2'"), "2");
  // Refused creates write no entry.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM syslog WHERE node_sn IN ('S9','X')"), "1");
}

// Two creates in one network at the same time: the second waits for the first to commit and
// then sees its node, so neither the limit nor the single main node can be overrun.
TEST_F(NodeStoreTest, ConcurrentCreatesTakeTurns) {
  const struct {
    const char* network;
    int existing;
    const char* secondType;
    std::int64_t want;
  } cases[] = {{"B:21", 7, "1", 507}, {"B:22", 0, "0", 409}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    AddNetwork(c.network, 7);
    for (int i = 1; i <= c.existing; ++i) InsertNode(c.network, i, R"({"node_type":"1"})");
    shared::Node first = Make(c.network, 7, std::string("A") + c.network, {{"node_type", "0"}});
    // An explicit number, so that the unique key cannot be what refuses the second.
    shared::Node second =
        Make(c.network, 7, std::string("B") + c.network, {{"node_type", c.secondType}}, 1, 20);
    std::int64_t secondCode = -1;
    std::thread other;
    tabula::Begin(*pool_, [&](tabula::Tx& tx) {
      (void)Save(first, tx, 0, loc_, env_);
      other = std::thread([&] { secondCode = SaveTx(second); });
      AwaitLockWait();
    });
    other.join();
    EXPECT_EQ(secondCode, c.want);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node WHERE network='" + std::string(c.network) + "'"),
              std::to_string(c.existing + 1));
  }
}

TEST_F(NodeStoreTest, UpdateRevisionOwnerNetworkAndLocks) {
  shared::Node n =
      Make("B:1", 7, "S1",
           {{"node_type", "1"}, {"node_name", "东"}, {"app_ver", "1.0"}, {"ip", "a"}}, 10);
  ASSERT_EQ(SaveTx(n), 0);
  const std::string stored = Scalar("SELECT CONCAT(props,rev,updated) FROM node");

  // Not newer: nothing written, no entry, no lock.
  shared::Node same = Make("B:1", 7, "S1", {{"ip", "b"}}, 10);
  EXPECT_EQ(SaveTx(same, 30), 0);
  EXPECT_EQ(Scalar("SELECT CONCAT(props,rev,updated) FROM node"), stored);
  EXPECT_TRUE(locks_.empty());

  std::string mesg;
  shared::Node stranger = Make("B:1", 8, "S1", {{"ip", "b"}}, 11);
  EXPECT_EQ(SaveTx(stranger, 0, &mesg), 403);
  EXPECT_EQ(mesg, "节点'1'不属于当前用户");
  shared::Node moved = Make("B:2", 7, "S1", {{"ip", "b"}}, 11);
  EXPECT_EQ(SaveTx(moved, 0, &mesg), 423);
  EXPECT_EQ(mesg, "设备'S1'当前属于网络'B:1'，更改网络需要删除重新添加");

  // Newer: merged without node_type, every incoming key locked, sys_ver stamped.
  shared::Node edit =
      Make("B:1", 7, "S1", {{"node_type", "0"}, {"ip", "b"}, {"mcu_ver", "2"}, {"node_name", ""}},
           11, 5);
  ASSERT_EQ(SaveTx(edit, 30), 0);
  EXPECT_EQ(edit.NodeNo, 1);  // the stored number
  EXPECT_EQ(Scalar("SELECT CONCAT(props,'|',rev) FROM node"),
            R"({"app_ver":"1.0","ip":"b","mcu_ver":"2","node_type":"1","sys_ver":"V1"}|11)");
  EXPECT_EQ(edit.Props.SysVer(), "V1");
  ASSERT_EQ(locks_.count("S1"), 1u);
  EXPECT_EQ(locks_["S1"].first, (set::Set{"node_type", "ip", "mcu_ver", "node_name"}));
  EXPECT_EQ(locks_["S1"].second, std::chrono::seconds(30));
  EXPECT_EQ(Events(), "create:S1:null;update:S1:null;");

  // A refused edit locks nothing.
  InsertNode("B:1", 2, R"({"node_type":"1","node_name":"西"})");
  locks_.clear();
  shared::Node clash = Make("B:1", 7, "S1", {{"node_name", "西"}}, 12);
  EXPECT_EQ(SaveTx(clash, 5, &mesg), 406);
  EXPECT_EQ(mesg, "名称'西'已被同网络下节点'B:1-2'占用");
  EXPECT_TRUE(locks_.empty());
  EXPECT_EQ(Scalar("SELECT rev FROM node WHERE serial='S1'"), "11");
}

// A lock of any length ends: beyond ten years it is held for ten years, where the seconds in
// nanoseconds would leave the 64-bit range and wrap to a short lock or to none at all.
TEST_F(NodeStoreTest, LocksAreBoundedAtTenYears) {
  constexpr std::int64_t kTenYears = std::int64_t{10} * 365 * 24 * 3600;
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}}, 1);
  ASSERT_EQ(SaveTx(n), 0);
  const std::int64_t locks[] = {1,
                                86400,
                                kTenYears,
                                kTenYears + 1,
                                9300000000,
                                18446744074,
                                std::numeric_limits<std::int64_t>::max()};
  std::int64_t rev = 1;
  for (const std::int64_t lock : locks) {
    shared::Node edit = Make("B:1", 7, "S1", {{"ip", std::to_string(lock)}}, ++rev);
    ASSERT_EQ(SaveTx(edit, lock), 0);
    const std::chrono::seconds life = locks_.at("S1").second;
    EXPECT_EQ(life.count(), std::min(lock, kTenYears)) << lock;
    EXPECT_GT(std::chrono::nanoseconds(life).count(), 0) << lock;
  }
}

// The lock of an edit that is not stored is taken back, whether a later step of its
// transaction or its commit fails: the lock it replaced comes back. It is set before the
// commit, while the row is held.
TEST_F(NodeStoreTest, LocksOfEditsNotStoredAreTakenBack) {
  using namespace std::chrono_literals;
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}}, 1);
  ASSERT_EQ(SaveTx(n), 0);
  NodeEnv env = env_;
  env.lockProps = SharedNodeEnv().lockProps;
  auto& locks = shared::propLockCache();
  const auto earlier = std::make_shared<const set::Set>(set::Set{"remark"});
  locks.Set("S1", earlier, 60s);
  const struct {
    const char* name;
    std::function<void(tabula::Tx&)> then;
  } cases[] = {
      {"a later step fails", [](tabula::Tx&) { gavel::Raise("later step fails"); }},
      {"the commit fails",
       [this](tabula::Tx& tx) {
         std::int64_t id = 0;
         ASSERT_TRUE(tx.QueryRow("SELECT CONNECTION_ID()").Scan(id));
         db().Exec("KILL " + std::to_string(id));
       }},
  };
  std::int64_t rev = 1;
  for (const auto& c : cases) {
    shared::Node edit = Make("B:1", 7, "S1", {{"ip", c.name}}, ++rev);
    EXPECT_THROW(tabula::Begin(*pool_,
                               [&](tabula::Tx& tx) {
                                 PropLock taken = Save(edit, tx, 30, loc_, env);
                                 const auto held = locks.Get("S1");
                                 EXPECT_TRUE(held && *held && (*held)->Has("ip")) << c.name;
                                 c.then(tx);
                                 return taken;
                               })
                     .Keep(),
                 gavel::Failure)
        << c.name;
    EXPECT_EQ(locks.Get("S1"), earlier) << c.name;
    EXPECT_EQ(Scalar("SELECT rev FROM node"), "1") << c.name;
  }
  shared::Node edit = Make("B:1", 7, "S1", {{"ip", "stored"}}, ++rev);
  tabula::Begin(*pool_, [&](tabula::Tx& tx) { return Save(edit, tx, 30, loc_, env); }).Keep();
  const auto held = locks.Get("S1");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, set::Set{"ip"});
  locks.Delete("S1");
}

// Edits of one node at once, refused, failing after the save or stored, in any order: the
// lock left is the one of the edit whose revision the row holds.
TEST_F(NodeStoreTest, ConcurrentEditsLeaveTheLockOfTheStoredOne) {
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}}, 1);
  ASSERT_EQ(SaveTx(n), 0);
  InsertNode("B:1", 2, R"({"node_type":"1","node_name":"西"})");
  NodeEnv env = env_;
  env.lockProps = SharedNodeEnv().lockProps;
  auto& locks = shared::propLockCache();
  locks.Delete("S1");
  constexpr int kEditors = 8, kRounds = 15;
  std::atomic<std::int64_t> revs{1};
  std::atomic<int> unexpected{0};
  {
    std::vector<std::jthread> editors;
    for (int t = 0; t < kEditors; ++t) {
      editors.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::int64_t rev = ++revs;
          const int kind = (t + i) % 3;  // 0 refused, 1 fails after the save, 2 stored
          shared::Node edit = Make("B:1", 7, "S1",
                                   {{kind == 0 ? "node_name" : "ip", kind == 0 ? "西" : "x"},
                                    {"k" + std::to_string(rev), "1"}},
                                   rev);
          std::int64_t code = -1;  // the failure after the save
          try {
            code = ReplyCode([&] {
              tabula::Begin(*pool_, [&](tabula::Tx& tx) {
                PropLock taken = Save(edit, tx, 60, loc_, env);
                if (kind == 1) gavel::Raise("later step fails");
                return taken;
              }).Keep();
            });
          } catch (const gavel::Failure&) {
          }
          // An edit older than the stored one is skipped before the name is checked.
          const bool expected = kind == 0 ? code == 406 || code == 0 : code == (kind == 1 ? -1 : 0);
          if (!expected) ++unexpected;
        }
      });
    }
  }
  EXPECT_EQ(unexpected, 0);
  const std::string stored = Scalar("SELECT rev FROM node WHERE serial='S1'");
  const auto held = locks.Get("S1");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, (set::Set{"ip", "k" + stored}));
  locks.Delete("S1");
}

// The master version that an update stamps is asked for before the transaction, once per
// pair, and only for an update that the revision rule lets through; inside the transaction
// Save asks no one.
TEST_F(NodeStoreTest, VersionsAreAskedBeforeTheTransaction) {
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}, {"app_ver", "1.0"}}, 10);
  ASSERT_EQ(SaveTx(n), 0);
  std::vector<std::string> asked;
  const shared::FwVerLookup central = env_.fwVer;
  env_.fwVer = [&](const std::string& key) {
    asked.push_back(key);
    return central(key);
  };
  const std::vector<shared::Node> nodes = {
      Make("B:1", 7, "S1", {{"mcu_ver", "2"}}, 11),    // an update: asked
      Make("B:1", 7, "S1", {{"mcu_ver", "2.0"}}, 12),  // the same pair
      Make("B:1", 7, "S1", {{"mcu_ver", "3"}}, 10),    // not newer: nothing stamped
      Make("B:1", 7, "S9", {{"node_type", "1"}}, 1),   // a creation stamps nothing
  };
  const NodeEnv before = BeforeSave(env_, *pool_, nodes);
  EXPECT_EQ(asked, std::vector<std::string>{"1.0.0\n2.0.0"});

  shared::Node edit = nodes[0];
  ASSERT_EQ(ReplyCode([&] {
              tabula::Begin(*pool_, [&](tabula::Tx& tx) { (void)Save(edit, tx, 0, loc_, before); });
            }),
            0);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.sys_ver') FROM node"), "V1");

  // Versions that changed in between were not asked for: "-", which readers stamp afresh.
  db().Exec(R"(UPDATE node SET props='{"node_type":"1","app_ver":"4"}')");
  shared::Node late = nodes[1];
  ASSERT_EQ(ReplyCode([&] {
              tabula::Begin(*pool_, [&](tabula::Tx& tx) { (void)Save(late, tx, 0, loc_, before); });
            }),
            0);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Scalar("SELECT JSON_VALUE(props,'$.sys_ver') FROM node"), "-");
}

// Two updates of one node at the same time: the older revision, arriving second, waits for
// the newer one and is then skipped.
TEST_F(NodeStoreTest, ConcurrentUpdatesKeepTheNewestRevision) {
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}}, 1);
  ASSERT_EQ(SaveTx(n), 0);
  shared::Node newer = Make("B:1", 7, "S1", {{"ip", "new"}}, 20);
  shared::Node older = Make("B:1", 7, "S1", {{"ip", "old"}}, 15);
  std::int64_t olderCode = -1;
  std::thread other;
  tabula::Begin(*pool_, [&](tabula::Tx& tx) {
    (void)Save(newer, tx, 0, loc_, env_);
    other = std::thread([&] { olderCode = SaveTx(older); });
    AwaitLockWait();
  });
  other.join();
  EXPECT_EQ(olderCode, 0);
  EXPECT_EQ(Scalar("SELECT CONCAT(rev,JSON_VALUE(props,'$.ip')) FROM node"), "20new");
}

// The entry is written in the save's transaction: it commits or rolls back with the row.
TEST_F(NodeStoreTest, EntriesGoWithTheTransaction) {
  shared::Node n = Make("B:1", 7, "S1", {{"node_type", "1"}});
  EXPECT_THROW(tabula::Begin(*pool_,
                             [&](tabula::Tx& tx) {
                               (void)Save(n, tx, 0, loc_, env_);
                               EXPECT_EQ(Scalar("SELECT COUNT(*) FROM syslog"), "0");
                               gavel::Raise("later step fails");
                             }),
               gavel::Failure);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM node"), "0");
  EXPECT_EQ(Events(), "");
  n = Make("B:1", 7, "S1", {{"node_type", "1"}});
  ASSERT_EQ(SaveTx(n), 0);
  EXPECT_EQ(Events(), "create:S1:null;");
}

// More saves at once than the pool has connections: each needs the one connection of its
// transaction only, so all of them complete. (Updates of distinct nodes: creations at once
// may also meet InnoDB's gap locks, which end one of them with a deadlock failure.)
TEST_F(NodeStoreTest, ConcurrentSavesOnASmallPool) {
  using namespace std::chrono_literals;
  const auto small = support::OpenDb(address(), platform::mysql::PoolOptions{0ns, 2, 2, 0ns, 2s});
  constexpr int kSavers = 4, kRounds = 10;
  const auto node = [](int t, std::int64_t rev) {
    return Make("B:1", 7, "S" + std::to_string(t),
                {{"node_type", t == 0 ? "0" : "1"}, {"ip", std::to_string(rev)}}, rev);
  };
  for (int t = 0; t < kSavers; ++t) {
    shared::Node n = node(t, 1);
    tabula::Begin(*small, [&](tabula::Tx& tx) { (void)Save(n, tx, 0, loc_, env_); });
  }
  std::vector<std::string> failures(kSavers);
  {
    std::vector<std::jthread> savers;
    for (int t = 0; t < kSavers; ++t) {
      savers.emplace_back([&, t] {
        for (std::int64_t rev = 2; rev <= kRounds + 1 && failures[t].empty(); ++rev) {
          shared::Node n = node(t, rev);
          try {
            tabula::Begin(*small, [&](tabula::Tx& tx) { (void)Save(n, tx, 0, loc_, env_); });
          } catch (const std::exception& e) {
            failures[t] = e.what();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>(kSavers));
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(rev ORDER BY serial) FROM node"), "11,11,11,11");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(event,n) ORDER BY event) FROM "
                   "(SELECT event,COUNT(*) AS n FROM syslog GROUP BY event) t"),
            "create4,update40");
  EXPECT_LE(small->Stats().open, 2);
}

TEST_F(NodeStoreTest, LoadBySerialOrNumber) {
  InsertNode("B:1", 3, R"({"online":"1","app_ver":"1","mcu_ver":"2.0"})", -1);
  shared::Node bySerial;
  bySerial.Serial = "B:1-3";
  ASSERT_TRUE(Load(bySerial, *pool_, env_.fwVer));
  EXPECT_EQ(bySerial.Owner, 7);
  EXPECT_EQ(bySerial.NodeNo, 3);
  EXPECT_FALSE(bySerial.Props.Online());
  EXPECT_EQ(bySerial.Props.SysVer(), "V1");

  shared::Node byNumber;
  byNumber.Network = "B:1";
  byNumber.NodeNo = 3;
  ASSERT_TRUE(Load(byNumber, *pool_, nullptr));
  EXPECT_EQ(byNumber.Serial, "B:1-3");
  EXPECT_EQ(byNumber.Props.SysVer(), "-");

  shared::Node missing;
  missing.Network = "B:1";
  missing.NodeNo = 4;
  EXPECT_FALSE(Load(missing, *pool_, nullptr));
  EXPECT_EQ(missing.NodeNo, 4);
  shared::Node unspecified;
  unspecified.Network = "B:1";
  try {
    Load(unspecified, *pool_, nullptr);
    FAIL();
  } catch (const gavel::Failure& f) {
    EXPECT_STREQ(f.what(), "unspecified node");
  }
}

TEST_F(NodeStoreTest, LoadNodesFilters) {
  AddNetwork("B:3", 7);
  InsertNode("B:1", 1, R"({"online":"1","node_name":"a"})", 0, 100);
  InsertNode("B:1", 2, R"({"online":"0","node_name":"b"})", 1, 200);
  InsertNode("B:1", 3, R"({"online":"1","node_name":"c"})", -1, 300);  // not networked
  InsertNode("B:2", 1, R"({"node_name":"a"})", 0, 400);
  InsertNode("B:3", 1, R"({"online":"1","node_name":"a b"})", 0, 500);
  db().Exec(
      "INSERT INTO device (network,node,type,macaddr,created,updated) VALUES "
      "('B:1',1,'usb','m1',0,0),('B:1',1,'net','m2',0,0),('B:2',1,'net','m3',0,0)");

  const auto serials = [&](const shared::Node& tmpl, std::int64_t limit = 0,
                           std::int64_t offset = 0) {
    auto [total, nodes] = LoadNodes(*pool_, limit, offset, tmpl, nullptr);
    std::string out = std::to_string(total) + ":";
    for (const shared::Node& n : nodes) out += n.Serial + "/" + std::to_string(n.Devices) + " ";
    return out;
  };
  const auto props = [](nimbus::Prop::Map m) {
    shared::Node t;
    t.Props.prop() = nimbus::Prop(std::move(m));
    return t;
  };
  shared::Node all;
  EXPECT_EQ(serials(all), "5:B:3-1/0 B:2-1/1 B:1-3/0 B:1-2/0 B:1-1/2 ");
  EXPECT_EQ(serials(all, 2, 1), "5:B:2-1/1 B:1-3/0 ");

  shared::Node owner;
  owner.Owner = 7;
  EXPECT_EQ(serials(owner), "4:B:3-1/0 B:1-3/0 B:1-2/0 B:1-1/2 ");
  owner.Network = "B:1";
  owner.Parent = 1;
  EXPECT_EQ(serials(owner), "1:B:1-2/0 ");

  EXPECT_EQ(serials(props({{"online", "true"}})), "2:B:3-1/0 B:1-1/2 ");
  // Offline: networked nodes stored offline or without the key.
  EXPECT_EQ(serials(props({{"online", "0"}})), "2:B:2-1/1 B:1-2/0 ");
  EXPECT_EQ(serials(props({{"node_name", "a"}})), "2:B:2-1/1 B:1-1/2 ");
  EXPECT_EQ(serials(props({{"node_name", "a b"}, {"online", "1"}})), "1:B:3-1/0 ");
  // The key goes into the path as a bound, quoted member name.
  EXPECT_EQ(serials(props({{"node_name", "a' OR '1'='1"}})), "0:");

  shared::Node recent;
  recent.Updated = 300;
  recent.Serial = "B:3-1";
  EXPECT_EQ(serials(recent), "1:B:3-1/0 ");
  recent.Updated = 500;
  EXPECT_EQ(serials(recent), "0:");
}

}  // namespace
}  // namespace vantor
