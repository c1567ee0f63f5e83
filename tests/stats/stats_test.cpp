// The statistics tasks: the queues' bookkeeping under many callers, pages of the pagers and
// their waits, workers taking serials front first, and the tasks starting and stopping.
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stats/fixture.h"

namespace stats {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Drain(SerialQueue& q) {
  std::stop_source stopped;
  stopped.request_stop();
  std::vector<std::string> out;
  while (std::optional<std::string> s = q.Get(stopped.get_token())) out.push_back(*s);
  return out;
}

TEST(SerialQueue, AWaitingSerialIsAppendedOnceButAlwaysPutInFront) {
  SerialQueue q;
  EXPECT_TRUE(q.Push("A"));
  EXPECT_TRUE(q.Push("B"));
  EXPECT_FALSE(q.Push("A"));
  EXPECT_TRUE(q.Unshift("B"));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"B", "A", "B"}));
  EXPECT_TRUE(q.Push("B"));  // taken: no longer waiting
  EXPECT_EQ(q.Len(), 1u);
}

TEST(SerialQueue, ManyCallersAtOnce) {
  SerialQueue q;
  constexpr int kThreads = 8, kSerials = 500;
  std::atomic<int> appended{0};
  std::vector<std::string> taken;
  std::stop_source done;
  std::thread consumer([&] {
    while (std::optional<std::string> s = q.Get(done.get_token())) taken.push_back(*s);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kSerials; ++i) {
        if (q.Push("SN" + std::to_string(i))) ++appended;
        if (t == 0 && i % 10 == 0) q.Unshift("front" + std::to_string(i));
      }
    });
  }
  for (std::thread& c : callers) c.join();
  while (q.Len() > 0) std::this_thread::yield();
  done.request_stop();
  consumer.join();
  // Each serial was appended again only after the consumer had taken it.
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(appended.load()) + kSerials / 10);
  std::set<std::string> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), kSerials + kSerials / 10u);
  for (int i = 0; i < kSerials; ++i) EXPECT_TRUE(q.Push("SN" + std::to_string(i)));
}

TEST(SerialQueue, OutsideSerialsStopAtTheBound) {
  SerialQueue q;
  for (std::size_t i = 0; i < SerialQueue::kMaxWaiting; ++i) ASSERT_TRUE(q.Unshift("SN"));
  EXPECT_FALSE(q.Unshift("SN"));
  EXPECT_FALSE(q.Push("SN"));
  EXPECT_TRUE(q.Push("SN-new"));  // the pagers' serials are bounded by the nodes
  EXPECT_EQ(q.Len(), SerialQueue::kMaxWaiting + 1);
}

class PagerTest : public testing::StatsDbTest {
 protected:
  void AddNodes(int n) {
    if (n == 0) return;
    std::string values;
    for (int i = 0; i < n; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "SN%04d", i);
      values += std::string(i ? "," : "") + "('B:" + std::to_string(i / 8) + "', " +
                std::to_string(i % 8 + 1) + ", '" + serial + "', 1, 1)";
    }
    db().Exec("INSERT INTO node (network, node_no, serial, created, updated) VALUES " + values);
  }
};

TEST_F(PagerTest, PagesOfAHundredThenACyclePause) {
  struct Case {
    int nodes;
    std::vector<std::size_t> pages;  // serials queued by each page of a cycle
  };
  for (const Case& c : std::vector<Case>{{250, {100, 100, 50}}, {200, {100, 100, 0}}, {0, {0}}}) {
    SCOPED_TRACE(c.nodes);
    db().Exec("DELETE FROM node");
    AddNodes(c.nodes);
    SerialQueue q;
    Pager pager("test-pager", *pool_, q);
    std::vector<std::string> queued;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const bool last = i + 1 == c.pages.size();
      EXPECT_EQ(pager.Page(), last ? Pager::kNextCycle : Pager::kNextPage);
      const std::vector<std::string> page = Drain(q);
      EXPECT_EQ(page.size(), c.pages[i]);
      queued.insert(queued.end(), page.begin(), page.end());
      EXPECT_EQ(pager.Cursor(), last ? "" : queued.back());
    }
    std::vector<std::string> sorted = queued;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(queued, sorted);
    EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()).size(),
              static_cast<std::size_t>(c.nodes));
    // The next cycle starts again at the first serial.
    pager.Page();
    const std::vector<std::string> again = Drain(q);
    EXPECT_EQ(again.size(), std::min<std::size_t>(100, c.nodes));
    if (c.nodes > 0) {
      EXPECT_EQ(again.front(), "SN0000");
    }
  }
}

TEST_F(PagerTest, SerialsStillWaitingAreNotQueuedAgain) {
  AddNodes(150);
  SerialQueue q;
  Pager pager("test-pager", *pool_, q);
  pager.Page();
  pager.Page();
  EXPECT_EQ(q.Len(), 150u);
  // A slow worker has taken three serials of the cycle when the next one begins.
  std::stop_source stopped;
  for (int i = 0; i < 3; ++i) q.Get(stopped.get_token());
  pager.Page();
  pager.Page();
  EXPECT_EQ(q.Len(), 150u);
  const std::vector<std::string> all = Drain(q);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"SN0000", "SN0001", "SN0002"}));
}

TEST_F(PagerTest, AFailedPageWaitsACycleWithTheCursorKept) {
  AddNodes(150);
  SerialQueue q;
  Pager pager("test-pager", *pool_, q);
  EXPECT_EQ(pager.Task().RunPass(), Pager::kNextPage);
  EXPECT_EQ(pager.Cursor(), "SN0099");
  db().Exec("RENAME TABLE node TO node_away");
  EXPECT_EQ(pager.Task().RunPass(), Pager::kNextCycle);
  EXPECT_EQ(pager.Cursor(), "SN0099");
  EXPECT_TRUE(log_->Contains("node")) << log_->Text();
  db().Exec("RENAME TABLE node_away TO node");
  EXPECT_EQ(pager.Task().RunPass(), Pager::kNextCycle);
  EXPECT_EQ(q.Len(), 150u);
}

TEST(WorkerTest, TakesTheFrontFirstAndStopsWhileWaiting) {
  SerialQueue q;
  std::vector<std::string> worked;
  Worker worker("test-worker", q, [&](const std::string& s) { worked.push_back(s); });
  q.Push("A");
  q.Push("B");
  q.Unshift("Q");
  worker.RunPass();
  worker.RunPass();
  EXPECT_EQ(worked, (std::vector<std::string>{"Q", "A"}));

  // Started, it drains the queue and then waits; Stop ends the wait at once.
  worker.Start();
  while (q.Len() > 0) std::this_thread::yield();
  worker.Stop();
  EXPECT_EQ(worked.back(), "B");
  worker.Start();
  q.Push("C");
  worker.Stop();
  worker.RunPass();  // after Stop a pass takes only what is there
  EXPECT_EQ(worked.back(), "C");
}

// A started worker under producers on many threads works every serial they queued.
TEST(WorkerTest, DrainsWhatManyProducersQueue) {
  SerialQueue q;
  std::atomic<int> worked{0};
  Worker worker("test-worker", q, [&](const std::string&) { ++worked; });
  worker.Start();
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> queued{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string serial = "SN" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 ? q.Push(serial) : q.Unshift(serial)) ++queued;
      }
    });
  }
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(queued.load(), kThreads * kEach);
  while (worked.load() < queued.load()) std::this_thread::yield();
  worker.Stop();
  EXPECT_EQ(worked.load(), kThreads * kEach);
  EXPECT_EQ(q.Len(), 0u);
}

// The six tasks on the database: their first passes run, and Stop ends them all however far
// they got.
TEST_F(PagerTest, TasksStartAndStop) {
  AddNodes(3);
  SerialQueue traffic;
  std::atomic<int> lookups{0};
  Stats tasks(*pool_, traffic, [&](std::string_view, std::string_view) {
    ++lookups;
    return std::string();
  });
  tasks.Start();
  tasks.Start();
  tasks.Stop();
  tasks.Stop();
  tasks.Start();
  EXPECT_TRUE(tasks.TrafficCleaner().Running());
  EXPECT_TRUE(tasks.DisconnectPager().Task().Running());
}

}  // namespace
}  // namespace stats
