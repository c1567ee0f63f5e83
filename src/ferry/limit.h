// The request-body cap of the upload handler. The cap's own failure has a type of its own so
// that the handler can tell it from a failure that merely carries its text (a parser error
// wrapping it), which is answered as an unexpected failure instead of 413.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "platform/http/request.h"

namespace ferry {

class ReadLimitExceeded : public std::runtime_error {
 public:
  ReadLimitExceeded() : std::runtime_error("read limit exceeded") {}
};

// Delivers at most cap bytes of the underlying body. At the cap it asks the body for one
// byte more: none (the end) lets a body of exactly the cap through; a byte throws
// ReadLimitExceeded; a failure of the body passes unchanged. Not thread-safe.
class LimitedBody final : public platform::http::BodyReader {
 public:
  LimitedBody(std::unique_ptr<platform::http::BodyReader> body, std::size_t cap)
      : body_(std::move(body)), cap_(cap) {}

  std::size_t Read(char* buf, std::size_t n) override;
  void SetLimit(std::size_t limit) override { body_->SetLimit(limit); }

 private:
  std::unique_ptr<platform::http::BodyReader> body_;
  std::size_t cap_;
  std::size_t read_ = 0;
};

// Puts the cap in front of the request's body. The HTTP layer's own limit is lifted so that
// it can never cut an upload below the cap (the cap bounds every read by itself).
void CapBody(platform::http::Request& r, std::size_t cap);

}  // namespace ferry
