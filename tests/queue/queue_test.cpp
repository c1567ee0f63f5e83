#include "queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace queue {
namespace {

TEST(Queue, UnshiftPutsItemsBeforeInGivenOrder) {
  Queue q;
  q.Push("z");
  q.Unshift("x", "y");
  q.Push(std::string("w"));
  EXPECT_EQ(q.Len(), 4u);
  for (const char* want : {"x", "y", "z", "w"}) EXPECT_EQ(q.Get(), want);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, GetWaitsForPush) {
  Queue q;
  std::atomic<bool> got{false};
  std::string item;
  std::thread consumer([&] {
    item = q.Get();
    got = true;
  });
  EXPECT_FALSE(got.load());  // nothing pushed yet: Get cannot have returned
  q.Push("a");
  consumer.join();
  EXPECT_EQ(item, "a");
}

// A push of several items must not leave a second waiting consumer asleep while one of them
// is still queued.
TEST(Queue, PushOfSeveralWakesAsManyWaiters) {
  Queue q;
  std::vector<std::string> got(2);
  std::vector<std::thread> consumers;
  for (auto& g : got) consumers.emplace_back([&] { g = q.Get(); });
  q.Push("a", "b");
  for (auto& t : consumers) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"a", "b"}));
}

TEST(Queue, ManyProducersOneConsumer) {
  Queue q;
  constexpr int kProducers = 4, kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.Push(std::to_string(p * kEach + i));
    });
  std::set<std::string> seen;
  for (int i = 0; i < kProducers * kEach; ++i) seen.insert(q.Get());
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), std::size_t{kProducers * kEach});
  EXPECT_EQ(q.Len(), 0u);
}

// The owner of a waiting consumer ends it with a stop request; what is already queued is
// still handed out after the request.
TEST(Queue, StopEndsOnlyAnEmptyWait) {
  Queue q;
  std::stop_source stop;
  std::optional<std::string> got = "unset";
  std::thread consumer([&] { got = q.Get(stop.get_token()); });
  stop.request_stop();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);

  q.Push("a");
  EXPECT_EQ(q.Get(stop.get_token()), "a");
  EXPECT_EQ(q.Get(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace queue
