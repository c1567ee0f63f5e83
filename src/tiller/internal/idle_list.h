// Cleared objects kept for reuse, one list per thread: a request takes and returns them on the
// loop thread that serves it, so a process-wide list would be a lock that every loop takes
// twice per request, and a loop thread asleep on it looks stuck to the server, which then adds
// threads. An object returned on another thread joins that thread's list.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tiller::internal {

template <class T, std::size_t kMaxIdle>
class IdleList {
 public:
  static std::unique_ptr<T> Take() {
    if (List* l = Mine(); l != nullptr && !l->items.empty()) {
      std::unique_ptr<T> item = std::move(l->items.back());
      l->items.pop_back();
      return item;
    }
    return std::make_unique<T>();
  }

  // Beyond kMaxIdle on this thread the object is freed: a burst must not pin its peak memory.
  static void Put(std::unique_ptr<T> item) {
    if (List* l = Mine(); l != nullptr && l->items.size() < kMaxIdle) {
      l->items.push_back(std::move(item));
    }
  }

 private:
  struct List {
    std::vector<std::unique_ptr<T>> items;
    ~List() { gone = true; }
  };

  // Null once the thread's list is destroyed at its exit (an object freed later is dropped).
  static List* Mine() {
    if (gone) return nullptr;
    thread_local List list;
    return &list;
  }

  static inline thread_local bool gone = false;
};

}  // namespace tiller::internal
