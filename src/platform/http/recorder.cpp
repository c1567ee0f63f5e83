/*
 * Keeps a response in memory and builds the requests to test with. A status of zero means nothing
 * has been written; the first WriteHeader or Write then fixes status and headers for good.
 */
#include "platform/http/recorder.h"

#include <stdexcept>

namespace platform::http {

void Recorder::WriteHeader(int status) {
  // Comes before the range check, so a late call is ignored even with a bad code.
  if (status_ != 0) return;
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code");
  status_ = status;
  sent_ = header_;
}

void Recorder::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  body_.append(bytes);
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  if (!r.SetTarget(target)) {
    throw std::invalid_argument("NewRequest: malformed target " + std::string(target));
  }
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  if (!body.empty()) {
    r.content_length = static_cast<std::int64_t>(body.size());
    r.header.Set("Content-Length", std::to_string(body.size()));
  } else {
    r.content_length = 0;
  }
  r.body = StringBody(std::move(body));
  return r;
}

}  // namespace platform::http
