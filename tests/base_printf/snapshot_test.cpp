#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform {
namespace {

// A value a thread has loaded stays alive after a Store replaces it, and every thread sees
// the replacement at its next load.
TEST(Snapshot, LoadAfterStoreSeesTheNewValueAndKeepsTheOldAlive) {
  Snapshot<int> s{std::make_shared<const int>(1)};
  const std::shared_ptr<const int> first = s.Load();
  s.Store(std::make_shared<const int>(2));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*s.Load(), 2);
  std::thread([&] { EXPECT_EQ(*s.Load(), 2); }).join();
  s.Store(nullptr);
  EXPECT_EQ(s.Load(), nullptr);
  Snapshot<int> other{std::make_shared<const int>(7)};  // instances keep their own values
  EXPECT_EQ(*other.Load(), 7);
  EXPECT_EQ(s.Load(), nullptr);
}

// Readers on many threads while one writer stores increasing values: no reader ever sees a
// value go back, and each sees the last one once the writer is done.
TEST(Snapshot, ConcurrentReadersSeeStoresInOrder) {
  constexpr int kReaders = 16;
  constexpr int kStores = 2000;
  Snapshot<int> s{std::make_shared<const int>(0)};
  std::atomic<bool> written{false};
  std::atomic<int> backwards{0};
  std::vector<int> last(kReaders, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      int seen = 0;
      while (true) {
        const bool done = written.load();
        const int v = *s.Load();
        if (v < seen) backwards.fetch_add(1);
        seen = v;
        if (done) break;
      }
      last[i] = seen;
    });
  }
  for (int v = 1; v <= kStores; ++v) s.Store(std::make_shared<const int>(v));
  written.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
  for (int v : last) EXPECT_EQ(v, kStores);
}

}  // namespace
}  // namespace platform
