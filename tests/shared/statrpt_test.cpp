// Status reports on a clock the test moves, the test schema's network table and a relay with
// a recording subscriber: the 3 s throttle (also for unknown networks), the event on the
// owner's channel and the "statrpt" debug records.
#include "shared/statrpt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osprey/log.h"
#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace shared {
namespace {

using namespace std::chrono_literals;

// Subscriber that stores the text of every frame delivered to it. Returning true from Write
// reports the frame as accepted.
class Recorder : public nimbus::Connection {
 public:
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  bool Write(nimbus::Frame frame) override {
    frames.push_back(*frame);
    return true;
  }
  void Close() override {}
  std::vector<std::string> frames;
};

// Log handler that keeps the text of each record. The lock covers the append, so Emit may be
// called from several threads.
class Records : public osprey::Handler {
 public:
  void Emit(osprey::LogItem& item) override {
    const std::lock_guard lock(mu);
    texts.push_back(item.Text());
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class StatRptTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skipped base set-up leaves no database to work on, so the members below stay null;
    // TearDown copes, since resetting a null pointer does nothing.
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/network.sql") db().Exec(f.text);
    // Owner 42 is what links this network to the channel C:42 that the recorder subscribes to
    // below.
    db().Exec("INSERT INTO network (name,owner,created,updated) VALUES ('B:7',42,0,0)");
    handle_ = support::OpenDb(address());
    caches_ = std::make_unique<Caches>(Caches::Deps{
        .db = [this]() -> tabula::DB& { return *handle_; },
        .serviceToken = [] { return std::string(); },
        .central = nullptr,
        .now = [this] { return Caches::Clock::time_point(std::chrono::seconds(now_.load())); },
        .expiry_tasks = false,
    });
    // The relay runs on its own clock, fixed at 5000 ms. That is why the expected frame carries
    // time 5000 although the reports are made at 1000 s.
    relay_ = std::make_unique<nimbus::Dispatcher>(nimbus::Dispatcher::Options{.now = &relayClock_});
    relay_->Subscribe(owner_, {"C:42"});
    records_ = std::make_shared<Records>();
    osprey::Setup(records_);
  }
  void TearDown() override {
    // The log handler and debug mode are global to the process, so both are put back for the next
    // test.
    osprey::Setup(nullptr);
    osprey::Debug(false);
    relay_.reset();
    caches_.reset();
    DbTest::TearDown();
  }
  // The test clock counts seconds, while updateNetStat takes milliseconds.
  void Report(const std::string& net, std::int64_t online, std::int64_t offline) {
    updateNetStat(*caches_, *relay_, now_.load() * 1000, net, online, offline);
  }

  // Order matters: members are destroyed last to first, so the caches go before the handle and
  // counter their callbacks use, and the relay before the clock it points to.
  std::unique_ptr<tabula::DB> handle_;
  std::atomic<std::int64_t> now_{1000};
  std::unique_ptr<Caches> caches_;
  platform::TestClock relayClock_{platform::FromUnixMs(5000)};
  std::unique_ptr<nimbus::Dispatcher> relay_;
  std::shared_ptr<Recorder> owner_ = std::make_shared<Recorder>();
  std::shared_ptr<Records> records_;
};

TEST_F(StatRptTest, OneEventPerThreeSecondsOnTheOwnersChannel) {
  Report("B:7", 3, 1);
  now_ += 1;
  Report("B:7", 9, 9);
  ASSERT_EQ(owner_->frames.size(), 1u);
  EXPECT_EQ(owner_->frames[0],
            R"({"data":{"log:src":"statrpt","network":"B:7","offline":1,"online":3},)"
            R"("chan":"C:42","subj":"network","net":"","time":5000})");
  // The stored stamp is that of the first report, 1000 s in milliseconds. The dropped report at
  // 1001 s did not move it, so the window is counted from the last accepted report.
  EXPECT_EQ(caches_->statRptCache.Get("B:7"), 1000 * 1000);
  now_ += 3;  // 4 s after the first
  Report("B:7", 5, 0);
  ASSERT_EQ(owner_->frames.size(), 2u);
  EXPECT_NE(owner_->frames[1].find(R"("online":5)"), std::string::npos);
  EXPECT_TRUE(records_->texts.empty());  // debug mode off: no record
}

TEST_F(StatRptTest, UnknownNetworkIsLoggedInDebugModeAndThrottledToo) {
  osprey::Debug(true);
  Report("B:8", 1, 1);
  // The clock has not moved, so this repeat is stopped by the entry the failed report left behind,
  // and a single record results.
  Report("B:8", 1, 1);
  EXPECT_TRUE(owner_->frames.empty());
  ASSERT_EQ(records_->texts.size(), 1u);
  const std::string& text = records_->texts[0];
  EXPECT_NE(text.find("status reporting"), std::string::npos) << text;
  EXPECT_NE(text.find("无效的网络标识"), std::string::npos) << text;
  EXPECT_NE(text.find("statrpt"), std::string::npos) << text;
  EXPECT_TRUE(caches_->statRptCache.Get("B:8").has_value());

  // In debug mode a delivered report is recorded as well, only without the text about an invalid
  // network.
  Report("B:7", 2, 0);
  ASSERT_EQ(records_->texts.size(), 2u);
  EXPECT_EQ(records_->texts[1].find("无效的网络标识"), std::string::npos) << records_->texts[1];
  EXPECT_EQ(owner_->frames.size(), 1u);
}

}  // namespace
}  // namespace shared
