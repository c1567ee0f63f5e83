// The cache: lifetimes and their renewal, the loader, capacity, and the expiry sweep.
#include "platform/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using StrCache = Cache<std::string, std::string>;

// A clock the test moves by hand; caches on it stay out of the expiry sweep.
struct FakeClock {
  StrCache::Clock::time_point t{std::chrono::hours(1000)};
  void Advance(StrCache::Duration d) { t += d; }
};

StrCache::Options On(FakeClock& clock, StrCache::Duration lifetime, bool extend = true) {
  StrCache::Options o;
  o.lifetime = lifetime;
  o.extend_on_read = extend;
  o.expiry_task = false;
  o.now = [&clock] { return clock.t; };
  return o;
}

TEST(CacheTest, LifetimesTable) {
  const struct {
    const char* name;
    StrCache::Duration cache_default;
    bool extend;
    StrCache::Duration stored;  // lifetime passed to Set
    // Reads at these offsets after the store, each answered present or not.
    std::vector<std::pair<StrCache::Duration, bool>> reads;
    bool renewed = true;  // passed to Set
  } cases[] = {
      {"default lifetime, reads extend",
       10s,
       true,
       StrCache::kDefaultLifetime,
       {{9s, true}, {18s, true}, {27s, true}, {38s, false}}},
      {"default lifetime, reads do not extend",
       10s,
       false,
       StrCache::kDefaultLifetime,
       {{5s, true}, {9s, true}, {10s, false}}},
      {"own lifetime wins over the default", 10s, true, 2s, {{1s, true}, {4s, false}}},
      {"own lifetime renews by itself, not the default",
       10s,
       true,
       2s,
       {{1s, true}, {2500ms, true}, {4600ms, false}}},
      {"no default: never expires",
       StrCache::kNoExpiration,
       true,
       StrCache::kDefaultLifetime,
       {{24h * 365, true}}},
      {"explicit no expiration in a cache with a default",
       1s,
       false,
       StrCache::kNoExpiration,
       {{24h, true}}},
      {"not renewed by reads where reads extend",
       10s,
       true,
       5s,
       {{2s, true}, {4s, true}, {5s, false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    StrCache cache(On(clock, c.cache_default, c.extend));
    cache.Set("k", "v", c.stored, c.renewed);
    const auto start = clock.t;
    for (const auto& [at, present] : c.reads) {
      clock.t = start + at;
      const auto got = cache.Get("k");
      EXPECT_EQ(got.has_value(), present) << "read at " << at.count() << "ns";
      if (present) {
        EXPECT_EQ(*got, "v");
      }
    }
  }
}

TEST(CacheTest, SetReplacesAndRenewsDeleteAndDeleteExpiredRemove) {
  FakeClock clock;
  StrCache cache(On(clock, 10s, false));
  cache.Set("a", "1");
  cache.Set("b", "2", 30s);
  clock.Advance(8s);
  cache.Set("a", "3");  // a new value and a new expiry
  clock.Advance(8s);
  EXPECT_EQ(cache.Get("a"), "3");
  EXPECT_EQ(cache.Len(), 2u);
  clock.Advance(3s);
  EXPECT_EQ(cache.Len(), 2u);  // expired, not yet removed
  cache.DeleteExpired();
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_TRUE(cache.Delete("b"));
  EXPECT_FALSE(cache.Delete("b"));
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  cache.Set("c", "x");
  cache.Clear();
  EXPECT_EQ(cache.Len(), 0u);
}

// A store taken back puts back what it replaced as it stood: its value and its own end. One
// that a later store replaced is left to it.
TEST(CacheTest, ExchangeIsTakenBackByRestore) {
  FakeClock clock;
  StrCache cache(On(clock, 0s, false));
  cache.Set("a", "old", 10s);
  clock.Advance(4s);
  auto replaced = cache.Exchange("a", "new", 100s);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->value, "old");
  EXPECT_EQ(cache.Get("a"), "new");
  EXPECT_TRUE(cache.Restore("a", "new", replaced));
  EXPECT_EQ(cache.Get("a"), "old");
  clock.Advance(5s);
  EXPECT_EQ(cache.Get("a"), "old");
  clock.Advance(1s);  // 10 s after the first store
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Len(), 0u);

  // Nothing replaced, or what was replaced has ended since: nothing comes back.
  EXPECT_FALSE(cache.Exchange("b", "new", 100s));
  EXPECT_TRUE(cache.Restore("b", "new", std::nullopt));
  EXPECT_EQ(cache.Len(), 0u);
  cache.Set("c", "old", 2s);
  replaced = cache.Exchange("c", "new", 100s);
  clock.Advance(3s);
  EXPECT_TRUE(cache.Restore("c", "new", replaced));
  EXPECT_EQ(cache.Len(), 0u);
  // An entry without an end gets none back.
  cache.Set("d", "old", StrCache::kNoExpiration);
  replaced = cache.Exchange("d", "new", 1s);
  clock.Advance(2s);
  EXPECT_TRUE(cache.Restore("d", "new", replaced));  // ended itself, not yet removed
  clock.Advance(1000h);
  EXPECT_EQ(cache.Get("d"), "old");

  // A later store stays, and a store it replaced is not put back.
  cache.Set("e", "old", 10s);
  replaced = cache.Exchange("e", "mine", 10s);
  cache.Set("e", "later", 10s);
  EXPECT_FALSE(cache.Restore("e", "mine", replaced));
  EXPECT_EQ(cache.Get("e"), "later");
  EXPECT_FALSE(cache.Restore("gone", "mine", replaced));
  EXPECT_EQ(cache.Get("gone"), std::nullopt);
}

TEST(CacheTest, LoaderStoresWhatItFindsAndNothingOnMissOrThrow) {
  FakeClock clock;
  int calls = 0;
  StrCache::Options o = On(clock, 1h);
  o.loader = [&calls](const std::string& key) -> std::optional<StrCache::Loaded> {
    ++calls;
    if (key == "none") return std::nullopt;
    if (key == "boom") throw std::runtime_error("loader failed");
    if (key == "short") return StrCache::Loaded{"s", 1s};
    if (key == "fixed") return StrCache::Loaded{"f", 2s, false};
    return StrCache::Loaded{"loaded:" + key};
  };
  StrCache cache(o);

  EXPECT_EQ(cache.Get("x"), "loaded:x");
  EXPECT_EQ(cache.Get("x"), "loaded:x");
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(cache.Get("none"), std::nullopt);
  EXPECT_EQ(cache.Get("none"), std::nullopt);
  EXPECT_EQ(calls, 3);  // nothing stored: every read loads again

  EXPECT_THROW(cache.Get("boom"), std::runtime_error);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_THROW(cache.Get("boom"), std::runtime_error);
  EXPECT_EQ(calls, 5);

  EXPECT_EQ(cache.Get("short"), "s");  // the loader's own lifetime
  clock.Advance(2s);
  EXPECT_EQ(cache.Get("short"), "s");
  EXPECT_EQ(calls, 7);  // expired after 1 s: loaded again
  EXPECT_EQ(cache.Get("x"), "loaded:x");
  EXPECT_EQ(calls, 7);

  // Read every second, an entry that reads do not renew is loaded again after its 2 s.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cache.Get("fixed"), "f");
    clock.Advance(1s);
  }
  EXPECT_EQ(calls, 9);

  cache.Set("y", "set by hand");  // a stored entry is read, not loaded
  EXPECT_EQ(cache.Get("y"), "set by hand");
  EXPECT_EQ(calls, 9);
}

TEST(CacheTest, CapacityDropsTheLeastRecentlyUsed) {
  FakeClock clock;
  StrCache::Options o = On(clock, StrCache::kNoExpiration);
  o.capacity = 3;
  StrCache cache(o);
  cache.Set("a", "1");
  cache.Set("b", "2");
  cache.Set("c", "3");
  EXPECT_EQ(cache.Get("a"), "1");  // b is now the least recently used
  cache.Set("c", "3'");            // replacing keeps the count
  EXPECT_EQ(cache.Len(), 3u);
  cache.Set("d", "4");
  EXPECT_EQ(cache.Len(), 3u);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Get("a"), "1");
  EXPECT_EQ(cache.Get("c"), "3'");
  EXPECT_EQ(cache.Get("d"), "4");
}

// The one sweep removes what has fallen due in every enrolled cache, and only there.
TEST(CacheTest, SweepRemovesDueEntriesOfEnrolledCachesOnly) {
  FakeClock clock;
  StrCache::Options enrolled = On(clock, 1h);
  enrolled.expiry_task = true;
  StrCache swept(enrolled);
  StrCache alone(On(clock, 1h));
  for (StrCache* c : {&swept, &alone}) {
    c->Set("long", "stays");
    c->Set("short", "goes", 20ms);
  }
  clock.Advance(20ms);
  EXPECT_GE(SweepCaches(), 1u);
  EXPECT_EQ(swept.Len(), 1u);
  EXPECT_EQ(swept.Get("long"), "stays");
  EXPECT_EQ(alone.Len(), 2u);  // not enrolled: expired, never returned, still held
  EXPECT_EQ(alone.Get("short"), std::nullopt);
}

// Caches made and destroyed on many threads while others sweep: a sweep never visits a
// cache that has gone (ASan would see it), and each enrolled cache is swept while it lives.
TEST(CacheTest, SweepsRaceCachesComingAndGoing) {
  std::atomic<std::int64_t> tick{0};  // every reading is later than the one before
  const auto now = [&tick] {
    return StrCache::Clock::time_point(std::chrono::nanoseconds(++tick));
  };
  std::atomic<bool> done{false};
  std::vector<std::jthread> sweepers;
  for (int i = 0; i < 4; ++i) {
    sweepers.emplace_back([&] {
      while (!done.load()) SweepCaches();
    });
  }
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < 16; ++t) {
      makers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          StrCache::Options o;
          o.now = now;
          StrCache cache(o);
          cache.Set("k", "v", 1ns);
          if (i % 50 == 0) {
            while (cache.Len() != 0) std::this_thread::yield();  // a sweep comes by
          }
        }
      });
    }
  }
  done = true;
}

TEST(CacheTest, ConcurrentUseKeepsEveryValueWhole) {
  using Shared = Cache<int, std::shared_ptr<const std::vector<int>>>;
  Shared::Options o;
  o.lifetime = 5ms;
  o.capacity = 64;
  o.loader = [](const int& key) -> std::optional<Shared::Loaded> {
    return Shared::Loaded{std::make_shared<const std::vector<int>>(100, key)};
  };
  Shared cache(o);
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const int key = (i * 7 + t) % 100;
        if (i % 11 == 0) cache.Delete(key);
        if (i % 5 == 0) cache.Set(key, std::make_shared<const std::vector<int>>(100, key));
        const auto got = cache.Get(key);
        if (!got || (*got)->size() != 100 || (*got)->front() != key || (*got)->back() != key) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(cache.Len(), 64u);
}

// Stores taken back while others store under the same keys: each thread's own key always
// comes back to what it held, and no shared entry is ever left half written.
TEST(CacheTest, ConcurrentExchangesAndRestores) {
  using Shared = Cache<int, std::shared_ptr<const int>>;
  Shared cache;
  constexpr int kThreads = 8;
  const auto held = std::make_shared<const int>(-1);
  for (int t = 0; t < kThreads; ++t) cache.Set(t, held, 1h);
  std::atomic<int> bad = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int key = i % 2 == 0 ? t : kThreads;  // its own, or the shared one
        const auto mine = std::make_shared<const int>(i);
        const auto replaced = cache.Exchange(key, mine, 1h);
        const bool restored = cache.Restore(key, mine, replaced);
        if (key == t && (!restored || cache.Get(t) != held)) ++bad;
        if (const auto got = cache.Get(kThreads); got && !*got) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace platform
