#include "platform/task/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gavel/gavel.h"
#include "platform/channel/channel.h"
#include "platform/task/periodic.h"
#include "platform/task/task_list.h"
#include "support/capture.h"

namespace {

using namespace std::chrono_literals;
using platform::PeriodicTask;
using platform::TaskList;
using platform::Worker;

std::string ThreadName() {
  char comm[32] = {};
  pthread_getname_np(pthread_self(), comm, sizeof comm);
  return comm;
}

// A queue's reader: built stopped, named, ended by Stop while it waits; what its body raises is
// reported and ends it.
TEST(WorkerTest, RunsItsBodyOnANamedThreadUntilStopped) {
  platform::Channel<int> queue(0);
  std::promise<std::string> name;
  std::atomic<int> taken{0};
  Worker worker("queue-reader", [&](std::stop_token stop) {
    name.set_value(ThreadName());
    while (queue.Receive(stop)) ++taken;
  });
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(queue.TrySend(1));  // no reader yet
  worker.Start();
  worker.Start();  // a second start does nothing
  EXPECT_EQ(name.get_future().get(), "queue-reader");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Send(i));
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_EQ(taken.load(), 3);

  auto reports = std::make_shared<support::ReportCapture>();
  gavel::SetLogWriter(reports);
  {
    Worker failing("failing", [](std::stop_token) { gavel::Raise("body broke"); });
    failing.Start();
  }  // the destructor joins the ended thread
  gavel::SetLogWriter(gavel::Stderr());
  EXPECT_TRUE(reports->Contains("body broke"));
}

// The list starts tasks in order, owned or borrowed, and stops them last-started first.
TEST(TaskListTest, StartsInOrderAndStopsInReverse) {
  std::vector<std::string> log;
  struct Probe {
    std::vector<std::string>& log;
    std::string name;
    void Start() { log.push_back("start " + name); }
    void Stop() { log.push_back("stop " + name); }
  };
  Probe borrowed{log, "b"};
  {
    TaskList tasks;
    tasks.Start(std::make_unique<Probe>(Probe{log, "a"}));
    EXPECT_EQ(&tasks.Start(borrowed), &borrowed);
    tasks.Start(std::make_unique<Probe>(Probe{log, "c"}));
    EXPECT_EQ(tasks.Size(), 3u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                           "stop a"}));
}

// Many lists, each with periodic tasks and workers, started and stopped on many threads at
// once: every thread ends, none is left running.
TEST(TaskListTest, ManyListsStartAndStopAtOnce) {
  constexpr int kLists = 32;
  std::atomic<int> passes{0};
  std::atomic<int> bodies{0};
  std::atomic<int> ended{0};
  std::vector<std::jthread> owners;
  for (int i = 0; i < kLists; ++i) {
    owners.emplace_back([&] {
      TaskList tasks;
      tasks.Start(
          std::make_unique<PeriodicTask>("p", 0ms, PeriodicTask::Every{24h}, [&] { ++passes; }));
      Worker& w = tasks.Start(std::make_unique<Worker>("w", [&](std::stop_token stop) {
        ++bodies;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        ++ended;
      }));
      EXPECT_TRUE(w.Running());
      // Stop joins and then destroys the worker: its end shows in the count, not in `w`.
      tasks.Stop();
      EXPECT_EQ(tasks.Size(), 0u);
    });
  }
  owners.clear();
  EXPECT_LE(passes.load(), kLists);
  EXPECT_LE(bodies.load(), kLists);
  EXPECT_EQ(ended.load(), bodies.load());
}

}  // namespace
