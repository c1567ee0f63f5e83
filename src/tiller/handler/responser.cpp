/*
 * Notes the first status and its Content-Type on the way to the wrapped writer, so that a reply
 * can be rebuilt from them afterwards.
 */
#include "tiller/handler/responser.h"

#include "gavel/gavel.h"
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

std::unique_ptr<platform::http::HijackedConn> responser::Hijack() {
  auto conn = w_.Hijack();
  if (!conn) gavel::Raise("feature not supported");
  return conn;
}

tiller::Reply responser::Reply() const {
  tiller::Reply r = tiller::Reply::RawReply(statusCode_);
  r.WithMimeType(contentType_);
  // WithHelp takes a printf format, so percent signs in the text must be escaped.
  r.WithHelp(platform::EscapePercent(platform::http::StatusText(statusCode_)));
  return r;
}

}  // namespace tiller::handler
