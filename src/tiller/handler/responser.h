// The response recorder of the request road: wraps the writer the actions see and remembers
// the first status and the Content-Type it went out with, so that a response an action wrote
// itself can be described as a raw Reply (for the trace). One per request; not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"
#include "tiller/reply.h"

namespace tiller::handler {

class responser final : public platform::http::ResponseWriter {
 public:
  explicit responser(platform::http::ResponseWriter& w) : w_(w) {}

  platform::http::Header& Headers() override { return w_.Headers(); }
  // The first call records code and the Content-Type of that moment; every call is passed on.
  void WriteHeader(int code) override;
  // Sends status 200 first when none was recorded, then passes the bytes on.
  void Write(std::string_view bytes) override;
  bool WroteHeader() const override { return w_.WroteHeader(); }
  int Status() const override { return w_.Status(); }
  // The connection, when the wrapped writer can hand it over; else raises "feature not
  // supported".
  std::unique_ptr<platform::http::HijackedConn> Hijack() override;
  platform::http::HandOverPlace ReserveHandOver() override { return w_.ReserveHandOver(); }
  platform::http::ResponseWriter* Unwrap() override { return &w_; }

  // A raw reply of the recorded code (0 when nothing was written), content type and the
  // code's status text.
  tiller::Reply Reply() const;

 private:
  platform::http::ResponseWriter& w_;
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

}  // namespace tiller::handler
