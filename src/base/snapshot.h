// A process-wide value that is replaced rarely (at start-up, when a setting changes) and read
// by every request on every I/O loop.
//
// A load of std::atomic<std::shared_ptr> sets and clears a lock bit and bumps the shared
// count: writes to one cache line from every core, on every request. Here each thread keeps
// its own reference to the current value, behind a count of its own, and only reads the
// version number, which a Store alone writes; loads on different cores then share no memory
// that is written. A Load after a Store returns the new value on every thread.
//
// Meant for objects that live as long as the process: a thread's reference to a value lasts
// until that thread sees the next Store or ends, and instance numbers are never reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> value = nullptr)
      : index_(next_index_.fetch_add(1, std::memory_order_relaxed)), value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;  // freed after the lock is released
    {
      const std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
      version_.fetch_add(1, std::memory_order_release);
    }
  }

  std::shared_ptr<const T> Load() const {
    Held* held = Slot();
    if (held == nullptr) {  // the thread is ending and its references are gone
      const std::lock_guard lock(mu_);
      return value_;
    }
    if (held->version != version_.load(std::memory_order_acquire)) Refresh(*held);
    // Shares the thread's own count, not the one every loop would write.
    return std::shared_ptr<const T>(held->local, held->local->get());
  }

 private:
  struct Held {
    std::uint64_t version = 0;  // 0: nothing held yet
    std::shared_ptr<const std::shared_ptr<const T>> local;
  };

  struct Slots {
    std::vector<Held> held;
    ~Slots() { gone = true; }
  };

  Held* Slot() const {
    if (gone) return nullptr;
    thread_local Slots slots;
    if (slots.held.size() <= index_) slots.held.resize(index_ + 1);
    return &slots.held[index_];
  }

  void Refresh(Held& held) const {
    const std::lock_guard lock(mu_);
    held.local = std::make_shared<const std::shared_ptr<const T>>(value_);
    held.version = version_.load(std::memory_order_relaxed);
  }

  static inline std::atomic<std::size_t> next_index_{0};
  static inline thread_local bool gone = false;
  const std::size_t index_;
  mutable std::mutex mu_;  // guards value_; taken by a Store and a thread's first Load after it
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_{1};
};

}  // namespace platform
