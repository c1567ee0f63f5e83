#include "platform/ws/quota.h"

namespace platform::ws {

Quota::Quota(std::size_t per_key) : per_key_(per_key), count_(std::make_shared<Count>()) {}

Hold Quota::Take(std::uint64_t key) {
  {
    std::lock_guard lock(count_->mu);
    std::size_t& held = count_->held[key];  // a new key (0) is let in: per_key_ >= 1
    if (held >= per_key_) return nullptr;
    ++held;
  }
  // Should the Hold fail to be made, the release runs at once.
  return Hold(count_.get(), [count = count_, key](const void*) {
    std::lock_guard lock(count->mu);
    const auto it = count->held.find(key);
    if (--it->second == 0) count->held.erase(it);
  });
}

}  // namespace platform::ws
