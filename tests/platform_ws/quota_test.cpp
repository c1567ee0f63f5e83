// The quota of sessions by key under many callers at once.
#include "platform/ws/quota.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace platform::ws {
namespace {

// Callers take and give back places of a few keys at once: no key ever holds more than its
// places, and once they are done every key has all of them again.
TEST(Quota, KeysHoldTheirPlacesAtMostUnderManyCallers) {
  constexpr std::size_t kPerKey = 4;
  constexpr int kKeys = 3;
  constexpr int kCallers = 16;
  constexpr int kRounds = 2000;
  Quota quota(kPerKey);
  std::array<std::atomic<std::size_t>, kKeys> holding{};
  std::atomic<std::size_t> most{0};
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const int key = (t + i) % kKeys;
          Hold place = quota.Take(static_cast<std::uint64_t>(key));
          if (!place) {
            ++refused;
            continue;
          }
          ++taken;
          const std::size_t now = ++holding[key];
          std::size_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --holding[key];  // before the place goes: a count of holders, never more
        }
      });
    }
  }
  EXPECT_LE(most.load(), kPerKey);
  EXPECT_EQ(taken + refused, kCallers * kRounds);
  EXPECT_GT(taken.load(), 0);
  for (int key = 0; key < kKeys; ++key) {
    std::vector<Hold> all;
    while (all.size() <= kPerKey) {
      Hold place = quota.Take(static_cast<std::uint64_t>(key));
      if (!place) break;
      all.push_back(std::move(place));
    }
    EXPECT_EQ(all.size(), kPerKey) << "key " << key;
  }
}

TEST(Quota, PlaceOutlivesItsQuota) {
  Hold kept;
  {
    Quota quota(1);
    kept = quota.Take(7);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(quota.Take(7), nullptr);
    EXPECT_NE(quota.Take(8), nullptr);
  }
  kept.reset();
}

}  // namespace
}  // namespace platform::ws
