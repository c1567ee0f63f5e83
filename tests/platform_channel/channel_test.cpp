/*
 * Exercises a channel that passes items between threads, both without a buffer, where a send waits
 * for a receiver, and with a capacity, where it waits only when full. The tests go from single
 * hand-overs through closing and stop requests to many producers and consumers at once. Threads
 * report through captured locals, which the test body reads after joining them; a flag read
 * earlier is atomic.
 */
#include "platform/channel/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Spins until cond holds; the tests wait for a state of the channel, never for a time.
template <typename F>
void AwaitState(F cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(ChannelHandOver, SenderWaitsUntilItemIsTaken) {
  Channel<std::string> ch;
  std::atomic<bool> returned{false};
  bool ok = false;
  std::thread sender([&] {
    ok = ch.Send("x");
    returned = true;
  });
  AwaitState([&] { return ch.Len() == 1; });  // the item is offered, not yet taken
  // Len already counts an item on offer, so the sender is inside Send here and must stay there
  // until Receive takes it.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.Receive(), "x");
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(ok);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChannelHandOver, TrySendNeedsAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Len(), 0u);

  std::optional<int> got;
  // The thread may not be waiting yet, so TrySend is repeated until it finds the receiver.
  std::thread receiver([&] { got = ch.Receive(); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 2);
  // One waiting receiver admits one item only.
  EXPECT_FALSE(ch.TrySend(3));
}

TEST(ChannelHandOver, CloseFailsWaitingSender) {
  Channel<int> ch;
  bool ok = true;
  std::thread sender([&] { ok = ch.Send(7); });
  // Without this wait Close could come first, and the test would cover a send on a closed channel
  // instead of a waiting one.
  AwaitState([&] { return ch.Len() == 1; });
  ch.Close();
  sender.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(ch.Receive(), std::nullopt);  // the withdrawn item is not delivered
}

TEST(ChannelBuffered, HoldsUpToCapacityInOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);

  std::atomic<bool> returned{false};
  std::thread sender([&] {
    ch.Send(3);
    returned = true;
  });
  EXPECT_FALSE(returned.load());  // full: the send cannot have completed
  // Taking 1 frees the slot that 3 needs; joining the sender before this would block forever.
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelClose, DrainsThenEnds) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
}

TEST(ChannelClose, WakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  // Starting at 42 shows that each nullopt really came from Receive. The vector keeps its size, so
  // the references held by the threads stay valid.
  std::vector<std::optional<int>> got(3, 42);
  std::vector<std::thread> receivers;
  for (auto& g : got) receivers.emplace_back([&] { g = empty.Receive(); });
  bool sent = true;
  std::thread sender([&] { sent = full.Send(1); });
  // The threads need not be blocked yet: one that arrives after Close must get the same answer.
  empty.Close();
  full.Close();
  for (auto& t : receivers) t.join();
  sender.join();
  for (const auto& g : got) EXPECT_EQ(g, std::nullopt);
  EXPECT_FALSE(sent);
}

TEST(ChannelStop, StopTokenWakesReceiver) {
  Channel<int> ch;
  std::optional<int> got = 42;
  // The jthread passes its own stop token to the lambda, and request_stop signals that token.
  // Stopping ends this one wait and leaves the channel open.
  std::jthread receiver([&](std::stop_token st) { got = ch.Receive(st); });
  receiver.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.Closed());
}

TEST(ChannelStop, ItemAlreadyThereIsTakenDespiteStop) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(5));
  std::stop_source src;
  src.request_stop();
  // The stop was requested beforehand, yet a waiting item takes precedence over it.
  EXPECT_EQ(ch.Receive(src.get_token()), 5);
}

TEST(ChannelMpmc, EveryItemArrivesExactlyOnce) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    // A move-only item type makes the test fail to compile if the channel copies items.
    Channel<std::unique_ptr<int>> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
    // Each consumer fills its own vector, so no lock is needed; they are read after the join.
    std::vector<std::vector<int>> seen(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) seen[c].push_back(**v);
      });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        // The number encodes its producer: item 7 of producer 2 is 1007, and 1007 / 500 gives 2
        // again.
        for (int i = 0; i < kPerProducer; ++i)
          ASSERT_TRUE(ch.Send(std::make_unique<int>(p * kPerProducer + i)));
      });
    // Close must wait for the producers, or their sends would fail; it then ends the consumers'
    // loops once the channel is drained.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();

    std::multiset<int> all;
    for (const auto& s : seen) {
      all.insert(s.begin(), s.end());
      // Per producer, each consumer sees items in the order they were sent.
      std::vector<int> last(kProducers, -1);
      for (int v : s) {
        EXPECT_GT(v, last[v / kPerProducer]);
        last[v / kPerProducer] = v;
      }
    }
    ASSERT_EQ(all.size(), std::size_t{kProducers * kPerProducer});
    // The multiset keeps duplicates, so an item delivered twice shows up as a count of 2.
    for (int v = 0; v < kProducers * kPerProducer; ++v) EXPECT_EQ(all.count(v), 1u);
  }
}

}  // namespace
}  // namespace platform
