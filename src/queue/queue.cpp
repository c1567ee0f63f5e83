#include "queue/queue.h"

namespace queue {

// One wake-up per added item, so that no waiting consumer sleeps while an item is there.
static void WakeFor(std::condition_variable_any& cond, std::size_t added) {
  for (std::size_t i = 0; i < added; ++i) cond.notify_one();
}

void Queue::Push(std::initializer_list<std::string_view> items) {
  std::lock_guard guard(lock_);
  for (std::string_view item : items) items_.emplace_back(item);
  WakeFor(cond_, items.size());
}

void Queue::Unshift(std::initializer_list<std::string_view> items) {
  std::lock_guard guard(lock_);
  items_.insert(items_.begin(), items.begin(), items.end());
  WakeFor(cond_, items.size());
}

std::string Queue::Get() {
  std::unique_lock guard(lock_);
  cond_.wait(guard, [&] { return !items_.empty(); });
  std::string head = std::move(items_.front());
  items_.pop_front();
  return head;
}

std::optional<std::string> Queue::Get(std::stop_token stop) {
  std::unique_lock guard(lock_);
  if (!cond_.wait(guard, stop, [&] { return !items_.empty(); })) return std::nullopt;
  std::string head = std::move(items_.front());
  items_.pop_front();
  return head;
}

std::size_t Queue::Len() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

}  // namespace queue
