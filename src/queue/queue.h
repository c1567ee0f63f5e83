// Queue: a first-in first-out queue of texts whose Get waits while the queue is empty.
//
// Safe for any number of producers and consumers: one lock serialises every operation and Get
// sleeps without holding it. The queues of this system each have a single consuming task,
// which waits with a stop token so that its owner can end it. Nothing here raises except
// std::bad_alloc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace queue {

class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items at the tail, in their order.
  template <typename... S>
  void Push(const S&... items) {
    Push({std::string_view(items)...});
  }
  void Push(std::initializer_list<std::string_view> items);

  // Puts the items before the existing ones in their given order: the first becomes the head.
  template <typename... S>
  void Unshift(const S&... items) {
    Unshift({std::string_view(items)...});
  }
  void Unshift(std::initializer_list<std::string_view> items);

  // Waits while the queue is empty, then removes and returns the head.
  std::string Get();
  // As Get, but a stop request ends the wait: nullopt then. An item that is already there is
  // taken even when stop has been requested.
  std::optional<std::string> Get(std::stop_token stop);
  // The number of waiting items.
  std::size_t Len() const;

 private:
  mutable std::mutex lock_;           // guards items_
  std::condition_variable_any cond_;  // Get waits on it, bound to lock_
  std::deque<std::string> items_;     // head first
};

}  // namespace queue
