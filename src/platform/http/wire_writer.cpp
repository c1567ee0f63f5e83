/*
 * Turns a handler's calls into one HTTP/1.x response. WriteHeader freezes the status line and
 * headers as text in bufs_.head, and Write gathers body bytes in bufs_.out. When that buffer would
 * fill, or at Finish, Commit picks the framing, completes the head and passes it to Send, which
 * hands all pieces to conn_ in one call. Until Commit runs, Reset can still discard the answer;
 * Hijack works only while no status is set.
 */
#include "platform/http/wire_writer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/http/util.h"

namespace platform::http {

namespace {

// Responses up to this size are sent with a Content-Length; chunks are gathered to it.
constexpr std::size_t kBufferBytes = 16 * 1024;

// "Date: ...\r\n" for the current second of clock, cached per thread. The text depends on the
// second alone, so one cache serves every clock.
std::string_view DateLine(const platform::Clock& clock) {
  thread_local std::time_t cached_sec = 0;
  thread_local std::string line;
  const auto now = clock.Now();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  // The empty check covers a clock at second 0, which equals the initial cached_sec. The returned
  // view points into line, so it holds only until this thread's next refresh.
  if (sec != cached_sec || line.empty()) {
    cached_sec = sec;
    line = "Date: " + HttpDate(now) + "\r\n";
  }
  return line;
}

void AppendHex(std::string* out, std::size_t n) {
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  out->append(buf, static_cast<std::size_t>(len));
}

}  // namespace

WireWriter::WireWriter(HandOff& conn, WireBuffers& bufs, const platform::Clock& clock,
                       bool head_request, bool http10, bool keep_alive)
    : conn_(conn),
      bufs_(bufs),
      clock_(clock),
      head_request_(head_request),
      http10_(http10),
      close_(!keep_alive) {
  bufs_.out.clear();
}

void WireWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
  body_allowed_ = BodyAllowedForStatus(status) && !head_request_;
  // The head as it will be sent: later header changes have no effect.
  std::string& h = bufs_.head;
  h.clear();
  h.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
  h.append(std::to_string(status));
  h.push_back(' ');
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    h.append("status code ");
    h.append(std::to_string(status));
  } else {
    h.append(text);
  }
  h.append("\r\n");
  for (const auto& [name, value] : header_.Fields()) {
    if (!Header::ValidName(name)) continue;
    // Held back from the head: Commit decides from cl_ whether a length is stated.
    if (name == "Content-Length") {
      ParseContentLength(value);
      continue;
    }
    if (name == "Transfer-Encoding") continue;  // framing is the server's
    if (name == "Connection") {
      if (value.find("close") != std::string::npos) close_ = true;
      continue;
    }
    if (name == "Date") has_date_ = true;
    h.append(name);
    h.append(": ");
    h.append(value);
    h.append("\r\n");
  }
}

void WireWriter::Write(std::string_view bytes) {
  if (hijacked_) throw std::logic_error("http: write on a hijacked connection");
  if (status_ == 0) WriteHeader(200);
  if (bytes.empty()) return;
  if (!body_allowed_) {
    // Nothing is sent for HEAD, but the count lets Commit state the body's length.
    if (head_request_) head_bytes_ += bytes.size();
    return;
  }
  std::string& out = bufs_.out;
  // Checked before anything is stored: with 10 declared and 6 buffered, a write of 5 throws and
  // the 6 stay buffered.
  if (cl_ >= 0 && body_sent_ + out.size() + bytes.size() > static_cast<std::uint64_t>(cl_)) {
    throw std::runtime_error("http: wrote more than the declared Content-Length");
  }
  if (out.size() + bytes.size() < kBufferBytes) {
    out.append(bytes);
    return;
  }
  if (!committed_) {
    Commit(false, bytes);
    return;
  }
  Send(bytes, false, false);
}

std::unique_ptr<HijackedConn> WireWriter::Hijack() {
  if (status_ != 0 || committed_ || hijacked_ || broken_) return nullptr;
  hijacked_ = true;
  return conn_.TakeOver();
}

HandOverPlace WireWriter::ReserveHandOver() {
  if (status_ != 0 || committed_ || hijacked_ || broken_) return nullptr;
  return conn_.ReserveHandOver();
}

void WireWriter::Finish() {
  if (hijacked_ || broken_) return;
  if (status_ == 0) WriteHeader(200);
  // With 10 declared and 4 written, close_ is set; the head can say so only if Commit has not run
  // yet.
  if (cl_ >= 0 && body_allowed_ &&
      body_sent_ + bufs_.out.size() < static_cast<std::uint64_t>(cl_)) {
    close_ = true;  // the client waits for bytes that will not come
  }
  if (!committed_) {
    Commit(true, {});
  } else {
    Send({}, true, false);
  }
}

bool WireWriter::Reset() {
  if (committed_ || hijacked_ || broken_) return false;
  header_.Clear();
  status_ = 0;
  cl_ = -1;
  has_date_ = false;
  bufs_.out.clear();
  head_bytes_ = 0;
  // Nothing sets close_ back to false, so the replacement answer says "Connection: close".
  // body_sent_ and chunked_ need no reset, since they change only once Commit has run.
  close_ = true;
  return true;
}

void WireWriter::ParseContentLength(const std::string& v) {
  // Eighteen digits always fit a long long, so stoll cannot overflow. A dropped value leaves cl_
  // as it was, -1 if no length was accepted before.
  if (v.empty() || v.size() > 18 ||
      !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return;  // an invalid value is dropped
  }
  cl_ = std::stoll(v);
}

void WireWriter::Commit(bool final, std::string_view more) {
  committed_ = true;
  std::string& h = bufs_.head;
  const bool status_allows = BodyAllowedForStatus(status_);
  if (!status_allows) {
    // A 304 may state a length without having a body; for 1xx and 204 even a declared one is left
    // out.
    if (status_ == 304 && cl_ >= 0) AppendLength(static_cast<std::uint64_t>(cl_));
  } else if (head_request_) {
    if (cl_ >= 0) {
      AppendLength(static_cast<std::uint64_t>(cl_));
    } else if (final && head_bytes_ > 0) {
      AppendLength(head_bytes_);
    }
  } else if (cl_ >= 0) {
    AppendLength(static_cast<std::uint64_t>(cl_));
  } else if (final) {
    AppendLength(bufs_.out.size() + more.size());
  } else if (!http10_) {
    h.append("Transfer-Encoding: chunked\r\n");
    chunked_ = true;
  } else {
    close_ = true;  // the body ends with the connection
  }
  // Decided now, as the head must say it.
  if (conn_.BodyPending() || conn_.Stopping()) close_ = true;
  if (close_) {
    h.append("Connection: close\r\n");
  } else if (http10_) {
    // HTTP/1.1 connections persist by default; HTTP/1.0 needs it said.
    h.append("Connection: keep-alive\r\n");
  }
  if (!has_date_) h.append(DateLine(clock_));
  h.append("\r\n");
  Send(more, final, true);
}

void WireWriter::AppendLength(std::uint64_t n) {
  bufs_.head.append("Content-Length: ");
  bufs_.head.append(std::to_string(n));
  bufs_.head.append("\r\n");
}

void WireWriter::Send(std::string_view more, bool final, bool with_head) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  std::array<std::string_view, 6> parts;
  std::size_t cnt = 0;
  if (with_head) parts[cnt++] = bufs_.head;
  std::string& out = bufs_.out;
  const std::size_t n = out.size() + more.size();
  // An empty chunk would mark the end of the body, hence n > 0. With 16000 bytes buffered and 1000
  // more, n is 17000 and the chunk head reads 4268 in hex.
  if (chunked_ && n > 0) {
    bufs_.chunk_head.clear();
    AppendHex(&bufs_.chunk_head, n);
    parts[cnt++] = bufs_.chunk_head;
  }
  if (!out.empty()) parts[cnt++] = out;
  if (!more.empty()) parts[cnt++] = more;
  if (chunked_) {
    if (n > 0) parts[cnt++] = kCrlf;
    if (final) parts[cnt++] = kLast;
  }
  body_sent_ += n;
  // Reached at Finish when an unchunked body has already gone out in full; conn_ then gets no
  // final call.
  if (cnt == 0) return;
  try {
    conn_.Send(std::span<const std::string_view>(parts.data(), cnt), final);
  } catch (...) {
    // Part of the response may already be on the wire, so Finish does nothing more and Reset
    // returns false.
    broken_ = true;
    throw;
  }
  // Cleared only after the call, because parts holds views into out.
  out.clear();
}

}  // namespace platform::http
