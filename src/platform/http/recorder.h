// In-memory ResponseWriter for tests of handlers without sockets, and NewRequest to build the
// request such a test serves. The recorder keeps the status, a snapshot of the headers taken
// when the status was written (later changes are not sent, as on the wire) and the body.
// Not thread-safe; one test owns it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

class Recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  bool WroteHeader() const override { return status_ != 0; }
  int Status() const override { return status_; }

  // The status as a client would see it: 200 when the handler wrote nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The headers as sent (at the first WriteHeader/Write); the live headers before that.
  const Header& SentHeaders() const { return status_ == 0 ? header_ : sent_; }
  const std::string& Body() const { return body_; }

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
};

// A request as the server would hand it over for "METHOD target" with the given body
// (Content-Length set when the body is not empty, host "example.com", peer
// "192.0.2.1:1234"). Throws std::invalid_argument for a malformed target.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

}  // namespace platform::http
