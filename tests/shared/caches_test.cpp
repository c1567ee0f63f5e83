// The shared caches on a clock the test moves, the test schema and a central-service
// stand-in: each cache's lifetime and renewal by reads, the four loaders (what they ask,
// what they store, misses and failures), and loads that run outside the cache's lock.
#include "shared/caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "network/network.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/standin/standin.h"

namespace shared {

namespace {

using namespace std::chrono_literals;

class CachesTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/network.sql" || f.name == "schema/node.sql") db().Exec(f.text);
    handle_ = support::OpenDb(address());
    client_ = std::make_unique<atrium::Client>(atrium::Settings{central_.BaseURL(), "07"});
    caches_ = std::make_unique<Caches>(Caches::Deps{
        .db = [this]() -> tabula::DB& { return *handle_; },
        .serviceToken = [this] { return "svc-" + std::to_string(++tokens_); },
        .central = [this]() -> const atrium::Client& { return *client_; },
        .now = [this] { return Caches::Clock::time_point(std::chrono::seconds(now_.load())); },
        .expiry_tasks = false,
    });
  }
  void TearDown() override {
    caches_.reset();
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  void Advance(std::chrono::seconds d) { now_ += d.count(); }

  std::shared_ptr<support::ReportCapture> log_;
  std::unique_ptr<tabula::DB> handle_;
  standin::Server central_;
  std::unique_ptr<atrium::Client> client_;
  std::atomic<int> tokens_{0};
  std::atomic<std::int64_t> now_{1000};
  std::unique_ptr<Caches> caches_;
};

TEST_F(CachesTest, LifetimesAndRenewalByReads) {
  Caches& c = *caches_;
  struct Case {
    std::string name;
    std::function<void()> set;      // stores key "k" with the default lifetime
    std::function<bool()> has;      // reads "k"
    std::chrono::seconds lifetime;  // 0: never expires
    bool extend;
  };
  const auto nodes = std::make_shared<const set::Set>(set::Set{"1"});
  const std::vector<Case> cases = {
      {"fwVer", [&] { c.fwVerCache.Set("k", "v"); },
       [&] { return c.fwVerCache.Get("k").has_value(); }, 24h, true},
      {"nodeList", [&] { c.nodeListCache.Set("k", std::make_shared<const nodeList>()); },
       [&] { return c.nodeListCache.Get("k").has_value(); }, 2s, false},
      {"netOwner", [&] { c.netOwnerCache.Set("k", 7); },
       [&] { return c.netOwnerCache.Get("k").has_value(); }, 30s, false},
      {"netList", [&] { c.netListCache.Set("k", std::make_shared<const network::netList>()); },
       [&] { return c.netListCache.Get("k").has_value(); }, 2s, false},
      {"netNodes", [&] { c.netNodesCache.Set("k", nodes); },
       [&] {  // a miss loads an empty set of its own
         const auto v = c.netNodesCache.Get("k");
         return v && *v == nodes;
       },
       60s, true},
      {"netStat", [&] { c.netStatCache.Set("k", nullptr); },
       [&] { return c.netStatCache.Get("k").has_value(); }, 0s, false},
      {"propLock", [&] { c.propLockCache.Set("k", nodes); },
       [&] { return c.propLockCache.Get("k").has_value(); }, 0s, false},
      {"statRpt", [&] { c.statRptCache.Set("k", 1); },
       [&] { return c.statRptCache.Get("k").has_value(); }, 3s, false},
      {"topo", [&] { c.topoCache.Set("k", std::make_shared<const Topology>()); },
       [&] { return c.topoCache.Get("k").has_value(); }, 3s, false},
      {"userInfo", [&] { c.userInfoCache.Set(0, std::make_shared<const UserInfo>()); },
       [&] { return c.userInfoCache.Get(0).has_value(); }, 1h, false},
  };
  for (const Case& k : cases) {
    k.set();
    if (k.lifetime == 0s) {
      Advance(400 * 24h);
      EXPECT_TRUE(k.has()) << k.name;
      continue;
    }
    // A read just before the end renews the entry only where reads extend.
    Advance(k.lifetime - 1s);
    EXPECT_TRUE(k.has()) << k.name;
    Advance(2s);
    EXPECT_EQ(k.has(), k.extend) << k.name;
    Advance(k.lifetime);
    EXPECT_FALSE(k.has()) << k.name;
  }
  // Entries stored for their own lifetime where the cache has no default.
  c.netStatCache.Set("s", nullptr, 2s);
  c.propLockCache.Set("s", nodes, 120s);
  Advance(2s);
  EXPECT_FALSE(c.netStatCache.Get("s"));
  EXPECT_TRUE(c.propLockCache.Get("s"));
  Advance(118s);
  EXPECT_FALSE(c.propLockCache.Get("s"));
}

TEST_F(CachesTest, DatabaseLoadersAndTheirMisses) {
  Caches& c = *caches_;
  // An unknown network is not stored: the row is found as soon as it exists.
  EXPECT_FALSE(c.netOwnerCache.Get("B:1"));
  db().Exec("INSERT INTO network (name, owner, created, updated) VALUES ('B:1', 42, 1, 1)");
  EXPECT_EQ(c.netOwnerCache.Get("B:1"), 42u);
  db().Exec("UPDATE network SET owner=43 WHERE name='B:1'");
  Advance(29s);
  EXPECT_EQ(c.netOwnerCache.Get("B:1"), 42u);
  Advance(1s);
  EXPECT_EQ(c.netOwnerCache.Get("B:1"), 43u);

  // A network without nodes is an empty set, kept like any other.
  const auto empty = c.netNodesCache.Get("B:1");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->Len(), 0u);
  db().Exec(
      "INSERT INTO node (network, node_no, serial, created, updated) VALUES "
      "('B:1', 3, 'S3', 1, 1), ('B:1', 12, 'S12', 1, 1)");
  Advance(59s);
  EXPECT_EQ((*c.netNodesCache.Get("B:1"))->Len(), 0u);
  c.netNodesCache.Delete("B:1");
  EXPECT_EQ(*(*c.netNodesCache.Get("B:1")), (set::Set{"3", "12"}));

  // A failed query is logged and stores nothing.
  db().Exec("DROP TABLE node");
  log_->Clear();
  EXPECT_FALSE(c.netNodesCache.Get("B:2"));
  EXPECT_TRUE(log_->Contains("node")) << log_->Text();
  EXPECT_EQ(c.netNodesCache.Len(), 1u);
}

TEST_F(CachesTest, CentralLoadersIssueATokenPerLoadAndNeverStoreFailures) {
  Caches& c = *caches_;
  standin::ServeCentral(central_,
                        {{{"x", 5, "小王", "wang", 0, 1}}, {{"app:1.2.3,mcu:4.5.6", "V1"}}});
  const std::string key = FwVerKey(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(key, "1.2.3\n4.5.6");
  EXPECT_EQ(c.fwVerCache.Get(" " + key + " \nignored"), "V1");
  standin::Values q = central_.Requests().back().Query();
  EXPECT_EQ(q.at("t"), std::vector<std::string>{"svc-1"});
  EXPECT_EQ(q.at("sched"), std::vector<std::string>{"07"});
  EXPECT_EQ(central_.Requests().back().query, "sched=07&t=svc-1&vers=app%3A1.2.3%2Cmcu%3A4.5.6");
  // Read once an hour, the entry never ends.
  EXPECT_EQ(c.fwVerCache.Get(key), "V1");
  std::size_t asked = central_.RequestCount();
  for (int i = 0; i < 30; ++i) {
    Advance(1h);
    EXPECT_EQ(c.fwVerCache.Get(key), "V1");
  }
  EXPECT_EQ(central_.RequestCount(), asked);

  // A pair that the central service does not know (404) is kept as unknown for five
  // minutes, reads or not, and logged once in that time.
  log_->Clear();
  const std::string unknown = FwVerKey(9, 9, 9, 9, 9, 9);
  // An entry that holds "none".
  const std::optional<std::optional<std::string>> none{std::optional<std::string>()};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.fwVerCache.Get(unknown), none) << i;
    Advance(59s);
  }
  EXPECT_EQ(central_.RequestCount(), asked + 1);
  EXPECT_EQ(log_->Texts().size(), 1u) << log_->Text();
  EXPECT_TRUE(log_->Contains("unknown version")) << log_->Text();
  Advance(5s);
  EXPECT_EQ(c.fwVerCache.Get(unknown), none);
  EXPECT_EQ(central_.RequestCount(), asked + 2);
  asked += 2;

  // A key of one line and a central service that fails: misses, logged, stored nowhere,
  // and asked again on the next read.
  log_->Clear();
  EXPECT_FALSE(c.fwVerCache.Get("1.2.3"));
  EXPECT_TRUE(log_->Contains("invalid key")) << log_->Text();
  EXPECT_EQ(central_.RequestCount(), asked);
  central_.Route("GET", "/api/fwver", standin::Status(500, "down"));
  for (int i = 1; i <= 2; ++i) {
    log_->Clear();
    EXPECT_FALSE(c.fwVerCache.Get(FwVerKey(8, 8, 8, 8, 8, 8))) << i;
    EXPECT_EQ(central_.RequestCount(), asked + i);
    EXPECT_FALSE(log_->Texts().empty()) << i;
  }

  // User names: members in any letter case; an hour after the store, reads or not.
  central_.Route("GET", "/api/user/lookup",
                 standin::Envelope(200, {{"NAME", "小王"}, {"login", "wang"}}));
  const auto user = c.userInfoCache.Get(5);
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->login, "wang");
  EXPECT_EQ((*user)->name, "小王");
  EXPECT_EQ(central_.Requests().back().Query().at("uid"), std::vector<std::string>{"5"});
  const int issued = tokens_.load();
  for (int i = 0; i < 59; ++i) {
    Advance(1min);
    ASSERT_TRUE(c.userInfoCache.Get(5));
  }
  EXPECT_EQ(tokens_.load(), issued);
  Advance(1min);
  central_.Route("GET", "/api/user/lookup", standin::Status(503));
  EXPECT_FALSE(c.userInfoCache.Get(5));
  EXPECT_EQ(tokens_.load(), issued + 1);
}

TEST_F(CachesTest, LoadsRunOutsideTheLock) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  central_.Route("GET", "/api/fwver", [&](const standin::Recorded&) {
    entered.set_value();
    released.wait();
    return standin::Envelope(200, "late");
  });
  auto loading =
      std::async(std::launch::async, [&] { return caches_->fwVerCache.Get("1.0.0\n1.0.0"); });
  entered.get_future().wait();
  // While the load waits on the central service, the same cache serves and stores.
  auto other = std::async(std::launch::async, [&] {
    caches_->fwVerCache.Set("other", "v");
    return caches_->fwVerCache.Get("other");
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), "v");
  release.set_value();
  EXPECT_EQ(loading.get(), "late");
  EXPECT_EQ(caches_->fwVerCache.Get("1.0.0\n1.0.0"), "late");
}

}  // namespace
}  // namespace shared
