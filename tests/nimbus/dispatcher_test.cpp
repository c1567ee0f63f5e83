/*
 * Drives the relay that passes events to the connections subscribed to a channel, with in-memory
 * connections in place of sockets and a clock the tests can set. Publishing stamps the time, runs
 * the filter, then writes the encoded event to the channel's listeners and ignores those that
 * refuse it. Sweep later pings the listed connections, and closes and unlists the ones that refuse
 * the ping. The tests with threads clear their jthread vectors before counting, since destroying a
 * jthread joins it.
 */
#include "nimbus/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbus {
namespace {

// A connection that keeps what it is sent, within a bound on unsent frames (a peer that
// never reads fills it), as the WebSocket session does.
class FakeConn : public Connection {
 public:
  explicit FakeConn(std::string addr, std::size_t bound = std::numeric_limits<std::size_t>::max())
      : addr_(std::move(addr)), bound_(bound) {}
  std::string RemoteAddr() const override { return addr_; }
  // The frame that meets a full queue is lost and also closes the connection, so later writes fail
  // too. With a bound of 3, three frames are kept and the fourth returns false.
  bool Write(Frame frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (got_.size() >= bound_) {
      closed_ = true;
      return false;
    }
    got_.push_back(*frame);
    return true;
  }
  // Calls are counted even when the connection is already closed, so a test can tell that a sweep
  // closed it exactly once.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
  }
  // Plays a peer that went away: writes fail from here on, but the close count stays untouched and
  // so shows just the relay's own calls.
  void Kill() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Returns a copy made under the lock, so a test may inspect it while publishers are still
  // writing.
  std::vector<std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const std::string addr_;
  const std::size_t bound_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  bool closed_ = false;
  int closes_ = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The relay gets a pointer to the fixture's clock. The dispatchers are locals of the test
  // bodies, so the clock outlives them.
  Dispatcher::Options Opts() { return {.now = &clock_}; }
  platform::TestClock clock_{platform::FromUnixMs(1700000000123)};
};

TEST(EventTest, EncodingOrderAndEscapes) {
  Event e;
  e.Chan = "kestrel";
  e.Subj = "network";
  e.Time = 42;
  // Whole strings are compared, so the field order is part of what is checked. An event starts
  // with data, whereas a ping has data just before time. Keys inside data come out sorted, not in
  // the order they were set.
  EXPECT_EQ(EncodeEvent(e),
            R"({"data":null,"chan":"kestrel","subj":"network","net":"","time":42})");
  e.Data = platform::Json::object();
  e.Data["network"] = "B:1";
  e.Data["action"] = "create";
  e.Data["n"] = 7;
  e.Data["list"] = {1, "<a>"};
  e.Net = "B:\"1\"";
  EXPECT_EQ(EncodeEvent(e),
            R"({"data":{"action":"create","list":[1,"\u003ca\u003e"],"n":7,"network":"B:1"},)"
            R"("chan":"kestrel","subj":"network","net":"B:\"1\"","time":42})");
  EXPECT_EQ(EncodePing("1.2.3.4:5", 9),
            R"({"chan":"","subj":"ping","net":"","data":{"conn":"1.2.3.4:5"},"time":9})");
  EXPECT_EQ(EncodePing("a\"b\\c", 9),
            R"({"chan":"","subj":"ping","net":"","data":{"conn":"a\"b\\c"},"time":9})");
}

TEST_F(DispatcherTest, PublishSkipsSenderStampsTimeAndIgnoresFailures) {
  Dispatcher d(Opts());
  auto a = std::make_shared<FakeConn>("a:1");
  auto dead = std::make_shared<FakeConn>("d:1");
  auto b = std::make_shared<FakeConn>("b:1");
  auto other = std::make_shared<FakeConn>("o:1");
  d.Subscribe(a, {"C:1"});
  d.Subscribe(dead, {"C:1"});
  d.Subscribe(b, {"C:1"});
  d.Subscribe(other, {"C:2"});
  dead->Kill();

  // The time is given as 0, and the expected text carries the clock's value, so the relay fills it
  // in.
  Event e{platform::Json::object({{"k", "v"}}), "C:1", "node", "B:7", 0};
  // The first argument names the sender, which gets no copy of its own event. Connection a
  // therefore ends up with one frame and b with two.
  d.Publish(a.get(), e);
  clock_.SetMs(5);
  d.Publish(nullptr, nullptr, "C:1", "s", "");
  d.Publish(nullptr, nullptr, "C:9", "s", "");  // no listeners
  EXPECT_TRUE(a->Got().size() == 1);
  EXPECT_EQ(a->Got()[0], R"({"data":null,"chan":"C:1","subj":"s","net":"","time":5})");
  ASSERT_EQ(b->Got().size(), 2u);
  EXPECT_EQ(b->Got()[0],
            R"({"data":{"k":"v"},"chan":"C:1","subj":"node","net":"B:7","time":1700000000123})");
  EXPECT_EQ(b->Got()[1], a->Got()[0]);
  EXPECT_TRUE(other->Got().empty());
  EXPECT_EQ(dead->Closes(), 0);  // publishing leaves failed connections to the sweep
  // The dead connection is still listed, and the listeners appear in the order they subscribed.
  EXPECT_EQ(d.Channels().at("C:1"), (std::vector<std::string>{"a:1", "d:1", "b:1"}));
}

TEST_F(DispatcherTest, FilterRunsAfterTheChannelTestAndMayRedirectOrDrop) {
  Dispatcher d(Opts());
  auto old_chan = std::make_shared<FakeConn>("x:1");
  auto new_chan = std::make_shared<FakeConn>("y:1");
  d.Subscribe(old_chan, {"vantor"});
  d.Subscribe(new_chan, {"C:5"});
  std::vector<std::int64_t> seen_times;
  d.Init([&](Event& e) {
    // The recorded times equal the clock, which shows that the stamp is set before the filter
    // runs.
    seen_times.push_back(e.Time);
    if (e.Subj == "drop") return false;
    // The listeners are looked up under the channel the filter leaves behind, so the C:5
    // subscriber gets an event that was published to another channel.
    if (e.Chan == "vantor") e.Chan = "C:5";
    return true;
  });
  d.Publish(nullptr, Event{nullptr, "", "empty", "", 0});
  EXPECT_TRUE(seen_times.empty());  // an empty channel stops before the filter
  d.Publish(nullptr, Event{nullptr, "vantor", "moved", "", 0});
  d.Publish(nullptr, Event{nullptr, "C:5", "drop", "", 0});
  EXPECT_EQ(seen_times, (std::vector<std::int64_t>{clock_.NowMs(), clock_.NowMs()}));
  EXPECT_TRUE(old_chan->Got().empty());
  ASSERT_EQ(new_chan->Got().size(), 1u);
  EXPECT_EQ(new_chan->Got()[0],
            R"({"data":null,"chan":"C:5","subj":"moved","net":"","time":1700000000123})");

  // A raising filter passes its failure on and leaves the relay usable.
  d.SetFilter([](Event&) -> bool { throw std::runtime_error("filter"); });
  EXPECT_THROW(d.Publish(nullptr, Event{nullptr, "C:5", "s", "", 0}), std::runtime_error);
  // A null filter lets events through unchanged. The calls that follow would hang if the exception
  // had left a lock held.
  d.SetFilter(nullptr);
  d.Subscribe(old_chan, {"C:5"});
  d.Publish(nullptr, Event{nullptr, "C:5", "s", "", 0});
  EXPECT_EQ(old_chan->Got().size(), 1u);
}

// The filter may wait (for the database): subscriptions, listings, sweeps and other publishes
// go on meanwhile, and the waiting event reaches the listeners of its channel as they stand
// once the filter is done.
TEST_F(DispatcherTest, AWaitingFilterHoldsNoOneElse) {
  Dispatcher d(Opts());
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool release = false;
  d.Init([&](Event& e) {
    if (e.Subj != "slow") return true;
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return true;
  });
  auto early = std::make_shared<FakeConn>("e:1");
  d.Subscribe(early, {"ch"});
  std::jthread slow([&] { d.Publish(nullptr, Event{nullptr, "ch", "slow", "", 0}); });
  {
    std::unique_lock lock(mu);
    // Waits until the filter has been entered, so that everything below really happens while it is
    // blocked.
    cv.wait(lock, [&] { return waiting; });
  }
  std::vector<std::shared_ptr<FakeConn>> late;
  std::vector<std::jthread> others;
  for (int t = 0; t < 8; ++t) {
    late.push_back(std::make_shared<FakeConn>("l:" + std::to_string(t)));
    // The connection is captured by value, because late grows on the next turn and late.back()
    // would then be another one.
    others.emplace_back([&d, conn = late.back()] {
      d.Subscribe(conn, {"ch"});
      d.Publish(nullptr, Event{nullptr, "ch", "quick", "", 0});
    });
  }
  // Joins the eight threads. If the blocked filter held up a subscription or a publish, the test
  // would hang here.
  others.clear();
  EXPECT_EQ(d.Sweep(), 0u);
  EXPECT_EQ(d.Channels().at("ch").size(), 9u);
  EXPECT_EQ(early->Got().size(), 9u);  // 8 quick events and a ping, the slow one still held
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_EQ(early->Got().size(), 10u);
  // These connections subscribed after the slow publish had begun and still get its event as their
  // last frame.
  for (const auto& c : late) EXPECT_NE(c->Got().back().find(R"("subj":"slow")"), std::string::npos);
}

TEST_F(DispatcherTest, SweepPingsEachConnectionOnceAndDropsDeadOnes) {
  Dispatcher d(Opts());
  auto dead = std::make_shared<FakeConn>("10.0.0.1:1");
  auto live = std::make_shared<FakeConn>("10.0.0.2:2");
  auto twin = std::make_shared<FakeConn>("10.0.0.2:2");  // same address text, other socket
  auto lonely = std::make_shared<FakeConn>("10.0.0.3:3");
  d.Subscribe(dead, {"a", "b"});
  d.Subscribe(live, {"a", "b"});
  d.Subscribe(twin, {"b"});
  d.Subscribe(lonely, {"c"});
  dead->Kill();
  lonely->Kill();

  // The count is of connections, not subscriptions: the dead one sits in two channels and is
  // counted and closed once.
  EXPECT_EQ(d.Sweep(), 2u);
  EXPECT_EQ(dead->Closes(), 1);
  EXPECT_EQ(lonely->Closes(), 1);
  const std::string ping =
      R"({"chan":"","subj":"ping","net":"","data":{"conn":"10.0.0.2:2"},"time":1700000000123})";
  EXPECT_EQ(live->Got(), std::vector<std::string>{ping});
  // The twin gets a ping of its own, so connections are told apart by object and not by address
  // text.
  EXPECT_EQ(twin->Got(), std::vector<std::string>{ping});
  const auto channels = d.Channels();
  EXPECT_EQ(channels.size(), 2u);  // "c" is gone
  EXPECT_EQ(channels.at("a"), std::vector<std::string>{"10.0.0.2:2"});
  EXPECT_EQ(channels.at("b"), (std::vector<std::string>{"10.0.0.2:2", "10.0.0.2:2"}));
  EXPECT_EQ(d.Sweep(), 0u);
  EXPECT_EQ(dead->Closes(), 1);
}

TEST_F(DispatcherTest, StalledSubscriberNeitherBlocksNorStays) {
  Dispatcher d(Opts());
  auto stalled = std::make_shared<FakeConn>("s:1", 3);  // never drained
  std::vector<std::shared_ptr<FakeConn>> live;
  for (int i = 0; i < 4; ++i) live.push_back(std::make_shared<FakeConn>("l:" + std::to_string(i)));
  d.Subscribe(live[0], {"ch"});
  // It is placed between live listeners, so the ones behind it would miss events if a refused
  // write ended the delivery loop.
  d.Subscribe(stalled, {"ch"});
  for (std::size_t i = 1; i < live.size(); ++i) d.Subscribe(live[i], {"ch"});

  // Publishers on several threads, with a sweep in between.
  std::vector<std::jthread> publishers;
  for (int t = 0; t < 4; ++t)
    publishers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) d.Publish(nullptr, Event{nullptr, "ch", "s", "", 0});
    });
  publishers.clear();
  // The fourth event overfilled the stalled connection. Publishing left it listed, and the refused
  // ping is what removes it here.
  EXPECT_EQ(d.Sweep(), 1u);
  EXPECT_EQ(stalled->Got().size(), 3u);
  EXPECT_EQ(stalled->Closes(), 1);
  for (const auto& c : live) EXPECT_EQ(c->Got().size(), 201u);  // 200 events and a ping
  EXPECT_EQ(d.Channels().at("ch").size(), live.size());
}

// Publishers, subscribers joining and connections dying and swept out, all at once: each
// connection gets each publisher's events in order, and one that was listed before the
// publishing began and stays alive gets every one of them.
TEST_F(DispatcherTest, SubscribersComeAndGoWhilePublishersRun) {
  constexpr int kPublishers = 4;
  constexpr int kEvents = 300;
  constexpr int kJoiners = 200;
  Dispatcher d(Opts());
  std::vector<std::shared_ptr<FakeConn>> steady;
  for (int i = 0; i < 20; ++i) {
    steady.push_back(std::make_shared<FakeConn>("s:" + std::to_string(i)));
    d.Subscribe(steady.back(), {"ch", "other"});
  }
  // The slots are created up front and filled by the joining thread. The test thread reads them
  // after the block below has joined it.
  std::vector<std::shared_ptr<FakeConn>> joined(kJoiners);
  std::atomic<bool> publishing = true;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kJoiners; ++i) {
        joined[i] = std::make_shared<FakeConn>("j:" + std::to_string(i));
        d.Subscribe(joined[i], {"ch"});
        if (i % 3 == 0) joined[i]->Kill();  // refuses its next frame: the sweep drops it
      }
    });
    threads.emplace_back([&] {
      while (publishing) d.Sweep();
    });
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kPublishers; ++t) {
      publishers.emplace_back([&d, t] {
        for (int i = 0; i < kEvents; ++i) {
          d.Publish(nullptr, Event{{{"p", t}, {"i", i}}, "ch", "s", "", 0});
        }
      });
    }
    // Joins the publishers while the sweeper is still running. The flag is cleared afterwards;
    // without that the sweeper's loop would not end and leaving the block would hang.
    publishers.clear();
    publishing = false;
  }
  // Removes connections killed after the sweeper's last pass, so the channel sizes below are
  // exact. Of the 200 joiners 67 are killed, which leaves 133 plus the 20 steady ones, 153 in all.
  d.Sweep();

  const auto check = [](const FakeConn& c, bool complete) {
    // Starting at -1 lets event 0 pass. The strict comparison catches repeats and reordering but
    // allows gaps, so a complete connection is also checked for its total of 4 times 300 events.
    std::vector<int> next(kPublishers, -1);
    int events = 0;
    for (const std::string& text : c.Got()) {
      const platform::Json j = platform::ParseJson(text);
      if (j["subj"] == "ping") continue;
      const int p = j["data"]["p"].get<int>(), i = j["data"]["i"].get<int>();
      EXPECT_GT(i, next[p]) << c.RemoteAddr() << " publisher " << p;
      next[p] = i;
      ++events;
    }
    if (complete) {
      EXPECT_EQ(events, kPublishers * kEvents) << c.RemoteAddr();
    }
  };
  for (const auto& c : steady) check(*c, true);
  std::size_t alive = steady.size();
  for (int i = 0; i < kJoiners; ++i) {
    // Joiners arrive in the middle of the publishing and some are killed, so just the order of
    // what they received is checked.
    check(*joined[i], false);
    if (i % 3 != 0) ++alive;
  }
  EXPECT_EQ(d.Channels().at("ch").size(), alive);
  EXPECT_EQ(d.Channels().at("other").size(), steady.size());
}

// A second Init keeps the table; the keep-alive task is built stopped and sweeps every
// interval, on a thread of its own once started.
TEST_F(DispatcherTest, SecondInitKeepsTableAndThePingTaskSweeps) {
  auto conn = std::make_shared<FakeConn>("c:1");
  Dispatcher d(Opts());
  d.Init(nullptr);
  d.Subscribe(conn, {"a", "b"});
  d.Init(nullptr);
  EXPECT_EQ(d.Channels().size(), 2u);
  platform::PeriodicTask& pinger = d.Pinger();
  EXPECT_EQ(pinger.name(), "relay-ping");
  EXPECT_FALSE(pinger.Running());
  // Runs one sweep on the calling thread and returns how long to wait before the next one.
  EXPECT_EQ(pinger.RunPass(), Dispatcher::kPingInterval);
  EXPECT_EQ(conn->Got().size(), 1u);  // one ping for both channels
  pinger.Start();
  EXPECT_TRUE(pinger.Running());
  pinger.Stop();  // ends the minute's wait at once
  // Still one ping after starting and stopping: the started task had not swept again before it was
  // stopped.
  EXPECT_EQ(conn->Got().size(), 1u);
}

}  // namespace
}  // namespace nimbus
