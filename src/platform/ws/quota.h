// Places for sessions by key (an account): at most a fixed number for one key at once, so
// that one caller cannot take what the server's descriptors leave for sessions. A place is
// held by what Take returns (a session keeps it as a Hold, see session.h) and given back when
// its last copy goes, which may be after the quota is gone.
//
// Thread-safety: safe for concurrent use; one mutex, held only to count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ws/session.h"

namespace platform::ws {

class Quota {
 public:
  // per_key: at least 1.
  explicit Quota(std::size_t per_key);
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // A place for key; null when key holds per_key places already.
  Hold Take(std::uint64_t key);

 private:
  struct Count {
    std::mutex mu;
    std::unordered_map<std::uint64_t, std::size_t> held;  // keys that hold a place
  };

  const std::size_t per_key_;
  const std::shared_ptr<Count> count_;
};

}  // namespace platform::ws
