// The response writer of the real server: it frames what a handler writes as HTTP/1.x on a
// connection it reaches through a HandOff. Beast-free, so that it builds quickly and can be
// read on its own.
//
// Framing: the handler's Content-Length is used when set before the first write; else a
// response that fits the first 16 KiB gets a Content-Length; else chunked (HTTP/1.1) or
// delimited by closing (HTTP/1.0). A Date header is added when the handler set none. When the
// server will close the connection after the response, the head says "Connection: close".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/http/handoff.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Buffers a connection keeps across its requests, so that a response allocates nothing.
struct WireBuffers {
  std::string head;
  std::string out;
  std::string chunk_head;
};

class WireWriter final : public ResponseWriter {
 public:
  // keep_alive: the request allows another one on the connection; clock gives the Date header
  // (not owned).
  WireWriter(HandOff& conn, WireBuffers& bufs, const platform::Clock& clock, bool head_request,
             bool http10, bool keep_alive);

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  bool WroteHeader() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::unique_ptr<HijackedConn> Hijack() override;
  HandOverPlace ReserveHandOver() override;

  // Completes the response after the handler returned (the last bytes may be left to the
  // asynchronous side, see HandOff::Send).
  void Finish();
  // Forgets a response none of which was sent, so that an error answer can replace it; the
  // connection closes after it. False when bytes went out already.
  bool Reset();

  bool Hijacked() const { return hijacked_; }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return close_ || broken_; }

 private:
  void ParseContentLength(const std::string& v);
  void Commit(bool final, std::string_view more);
  void AppendLength(std::uint64_t n);
  void Send(std::string_view more, bool final, bool with_head);

  HandOff& conn_;
  WireBuffers& bufs_;
  const platform::Clock& clock_;
  Header header_;
  const bool head_request_;
  const bool http10_;
  bool close_;
  int status_ = 0;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  bool has_date_ = false;
  std::int64_t cl_ = -1;
  std::uint64_t body_sent_ = 0;
  std::uint64_t head_bytes_ = 0;
};

}  // namespace platform::http
