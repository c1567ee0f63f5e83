#include "tiller/handler/responser.h"

#include "platform/http/util.h"

namespace tiller::handler {

void responser::WriteHeader(int code) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    statusCode_ = code;
    contentType_ = w_.Headers().Get("Content-Type");
  }
  w_.WriteHeader(code);
}

void responser::Write(std::string_view bytes) {
  if (!wroteHeader_) WriteHeader(200);
  w_.Write(bytes);
}

tiller::Reply responser::Reply() const {
  const int code = wroteHeader_ ? statusCode_ : 200;
  tiller::Reply r = tiller::Reply::RawReply(code);
  r.WithMimeType(contentType_);
  r.WithHelp(platform::EscapePercent(platform::http::StatusText(code)));
  return r;
}

}  // namespace tiller::handler
