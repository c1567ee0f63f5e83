// Queue: a first-in first-out queue of texts whose Get waits while the queue is empty.
//
// Safe for any number of producers and consumers: one lock serialises every operation and Get
// sleeps without holding it. The queues of this system each have a single consuming task.
// Nothing here raises except std::bad_alloc.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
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
  // The number of waiting items.
  std::size_t Len() const;

 private:
  mutable std::mutex lock_;        // guards items_
  std::condition_variable cond_;   // Get waits on it, bound to lock_
  std::deque<std::string> items_;  // head first
};

}  // namespace queue
