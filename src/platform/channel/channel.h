// Channel<T>: the one in-process queue between tasks, for any number of senders and receivers.
//
// A channel of capacity n > 0 buffers up to n items: Send waits while the buffer is full.
// A channel of capacity 0 is a hand-over: Send waits until a receiver has taken the item, so
// a sender that returns true knows its item is in a receiver's hands. Items are received in
// the order they were sent (per sender; across senders in the order they entered the
// channel). Close ends the channel: later sends fail, waiting senders of a hand-over get
// their item back as a failed send, and receivers drain what is buffered and then get
// nullopt. All operations are safe for concurrent use from any number of threads; a channel
// is neither copyable nor movable (tasks share it by reference or shared_ptr). Nothing here
// throws except what T's move constructor throws and std::bad_alloc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts item into the channel, waiting for room (capacity n) or for a receiver to take it
  // (capacity 0). Returns false, with the item dropped, when the channel is or gets closed
  // before the item was accepted (buffered, or for capacity 0 taken).
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (cap_ > 0) {
      room_.wait(lock, [&] { return closed_ || items_.size() < cap_; });
      if (closed_) return false;
      items_.push_back({std::move(item)});
      ready_.notify_one();
      return true;
    }
    if (closed_) return false;
    // Each hand-over sender waits on its own signal, so a take wakes that sender alone.
    Waiter waiter;
    items_.push_back({std::move(item), &waiter});
    ready_.notify_one();
    waiter.cv.wait(lock, [&] { return waiter.taken || closed_; });
    if (waiter.taken) return true;
    // Closed before anyone took it: the send failed.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->waiter == &waiter) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  // As Send without waiting: false when the channel is closed, when the buffer is full
  // (capacity n) or when no receiver is waiting for an item (capacity 0).
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (cap_ > 0 ? items_.size() >= cap_ : items_.size() >= waiting_) return false;
    items_.push_back({std::move(item)});
    ready_.notify_one();
    return true;
  }

  // Takes the next item, waiting while there is none. Returns nullopt once the channel is
  // closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_;
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return TakeLocked();
  }

  // As Receive, and also returns nullopt when stop is requested while waiting. An item that
  // is already there is taken even when stop has been requested.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return TakeLocked();
  }

  // Takes the next item if one is there, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Closes the channel and wakes every waiting sender and receiver. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
    for (const Slot& slot : items_)
      if (slot.waiter != nullptr) slot.waiter->cv.notify_one();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items in the channel: buffered ones, or for capacity 0 those whose senders still wait.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  // A hand-over sender's signal that its item was taken; it lives on the sender's stack
  // until the sender returns, which is after the item left the queue or the channel closed.
  struct Waiter {
    std::condition_variable cv;
    bool taken = false;
  };
  struct Slot {
    T item;
    Waiter* waiter = nullptr;  // hand-over senders only
  };

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().item));
    Waiter* const waiter = items_.front().waiter;
    items_.pop_front();
    // A buffered channel has room again; a hand-over sender learns its item was taken.
    if (waiter != nullptr) {
      waiter->taken = true;
      waiter->cv.notify_one();
    } else {
      room_.notify_one();
    }
    return out;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;              // guards everything below
  std::condition_variable_any ready_;  // receivers wait for an item
  std::condition_variable_any room_;   // senders of a buffered channel wait for room
  std::deque<Slot> items_;
  std::size_t waiting_ = 0;  // receivers blocked in Receive
  bool closed_ = false;
};

}  // namespace platform
