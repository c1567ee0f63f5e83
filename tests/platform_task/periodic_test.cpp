#include "platform/task/periodic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gavel/gavel.h"
#include "platform/task/seam.h"
#include "support/capture.h"

namespace {

using namespace std::chrono_literals;
using platform::PeriodicTask;

class PeriodicTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { gavel::SetLogWriter(reports_); }
  void TearDown() override { gavel::SetLogWriter(gavel::Stderr()); }
  std::shared_ptr<support::ReportCapture> reports_ = std::make_shared<support::ReportCapture>();
};

TEST_F(PeriodicTaskTest, RunPassAnswersTheNextWaitAndGuardsFailures) {
  int calls = 0;
  PeriodicTask adaptive("adaptive", 1s, 60s, [&] {
    if (++calls == 2) gavel::Raise("pass broke");
    return calls == 1 ? PeriodicTask::Duration(1000) : PeriodicTask::kEnd;
  });
  EXPECT_EQ(adaptive.RunPass(), 1s);
  EXPECT_EQ(adaptive.RunPass(), 60s);  // the failure wait
  EXPECT_TRUE(reports_->Contains("pass broke"));
  EXPECT_EQ(adaptive.RunPass(), PeriodicTask::kEnd);
  EXPECT_EQ(calls, 3);

  int fixed = 0;
  PeriodicTask every("every", 0ms, PeriodicTask::Every{13h}, [&] {
    if (++fixed == 1) throw std::runtime_error("not a gavel failure");
  });
  EXPECT_EQ(every.RunPass(), 13h);
  EXPECT_TRUE(reports_->Contains("not a gavel failure"));
  EXPECT_EQ(every.RunPass(), 13h);
  EXPECT_FALSE(every.Running());
}

// The loop itself: first wait, passes, the end a pass asks for, and the thread's name.
TEST_F(PeriodicTaskTest, LoopRunsOnANamedThreadUntilThePassEndsIt) {
  std::string name;
  std::promise<void> ended;
  int passes = 0;
  PeriodicTask task("a-long-task-name", 0ms, 0ms, [&] {
    if (++passes == 3) {
      char comm[32] = {};
      pthread_getname_np(pthread_self(), comm, sizeof comm);
      name = comm;
      gavel::Raise("third pass fails");  // failure wait 0, then the loop goes on
    }
    if (passes < 5) return PeriodicTask::Duration(0);
    ended.set_value();
    return PeriodicTask::kEnd;
  });
  task.Start();
  ended.get_future().wait();
  task.Stop();  // joins the ended thread
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(name, "a-long-task-nam");  // the kernel keeps 15 bytes
  EXPECT_TRUE(reports_->Contains("third pass fails"));
}

// Stop wakes a task out of a long wait, before its first pass and between passes; many tasks
// started and stopped at once from many threads.
TEST_F(PeriodicTaskTest, StopEndsLongWaitsOfManyTasksAtOnce) {
  constexpr int kTasks = 64;
  std::atomic<int> passes{0};
  std::vector<std::unique_ptr<PeriodicTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Half wait before their first pass, half after one.
    const auto first = i % 2 == 0 ? PeriodicTask::Duration(24h) : PeriodicTask::Duration(0);
    tasks.push_back(std::make_unique<PeriodicTask>("t" + std::to_string(i), first,
                                                   PeriodicTask::Every{24h}, [&] { ++passes; }));
  }
  {
    std::vector<std::jthread> starters;
    for (auto& t : tasks) starters.emplace_back([&t] { t->Start(); });
  }
  while (passes.load() < kTasks / 2) std::this_thread::yield();
  {
    std::vector<std::jthread> stoppers;
    for (auto& t : tasks) stoppers.emplace_back([&t] { t->Stop(); });
  }
  for (auto& t : tasks) EXPECT_FALSE(t->Running());
  EXPECT_EQ(passes.load(), kTasks / 2);
  tasks.clear();  // destroying stopped tasks is a no-op
}

// Only a whole, non-negative count of milliseconds replaces the wait.
TEST(SeamWaitTest, ReadsMillisecondsOrKeepsTheWait) {
  constexpr char kSeam[] = "VANTOR_TEST_PERIODIC_SEAM_MS";
  const struct Case {
    const char* value;  // nullptr: unset
    PeriodicTask::Duration want;
  } cases[] = {{nullptr, 60s}, {"", 60s},   {"250", 250ms}, {"0", 0ms},
               {"-5", 60s},    {"5s", 60s}, {"x", 60s}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kSeam);
    } else {
      ::setenv(kSeam, c.value, 1);
    }
    EXPECT_EQ(platform::SeamWait(kSeam, 60s), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kSeam);
}

}  // namespace
