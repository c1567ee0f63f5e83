#include "ferry/limit.h"

#include <algorithm>
#include <limits>

namespace ferry {

std::size_t LimitedBody::Read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (read_ < cap_) {
    const std::size_t got = body_->Read(buf, std::min(n, cap_ - read_));
    read_ += got;
    return got;
  }
  char extra;
  if (body_->Read(&extra, 1) == 0) return 0;
  throw ReadLimitExceeded();
}

void CapBody(platform::http::Request& r, std::size_t cap) {
  if (!r.body) r.body = platform::http::StringBody("");
  // Half the range: the server adds one to its limit to tell an overlong body apart.
  r.body->SetLimit(std::numeric_limits<std::size_t>::max() / 2);
  r.body = std::make_unique<LimitedBody>(std::move(r.body), cap);
}

}  // namespace ferry
