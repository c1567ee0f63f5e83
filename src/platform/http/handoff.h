// The hand-off of one connection from the server's asynchronous side to a handler and back.
//
// The asynchronous side reads a request's head and, up to the request's body limit, its body
// without holding a thread. Once the request is complete it hands the connection over: on
// the same I/O thread it builds a HandOff and runs the handler with it. The contract:
//   - One HandOff is live per connection at a time, from the end of the request until the
//     handler returns. While it lives, the asynchronous side has no operation pending and no
//     deadline armed on the socket: the blocking calls below are the socket's only users.
//   - It belongs to the thread running the handler and is not thread-safe.
//   - Send and ReadSome block at most until the response's or the body's deadline and throw
//     std::runtime_error when the connection fails or the deadline passes; after a failure
//     every further call fails too.
//   - Send with last set may leave what the socket does not take at once to the asynchronous
//     side, which writes it after the handler returns; the parts are copied.
//   - TakeOver ends the server's ownership: the connection leaves the server and the HandOff
//     must not be used any more. ReserveHandOver takes the place it will hold among the
//     connections handed over (see ResponseWriter::ReserveHandOver).
// When the handler returns, the connection goes back to the asynchronous side, which writes
// what was left, then reads the next request or closes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/http/response_writer.h"

namespace platform::http {

class HandOff {
 public:
  virtual ~HandOff() = default;

  // Writes the parts in order.
  virtual void Send(std::span<const std::string_view> parts, bool last) = 0;
  // Reads some bytes from the socket into buf (at least one; 0 at the end of the stream).
  virtual std::size_t ReadSome(char* buf, std::size_t n) = 0;
  // Takes the connection out of the server (see hijack.h).
  virtual std::unique_ptr<HijackedConn> TakeOver() = 0;
  // A place among the connections handed over; null when there is none left.
  virtual HandOverPlace ReserveHandOver() = 0;
  // Whether body bytes of the request may still be on the wire unread: the connection then
  // cannot carry another request.
  virtual bool BodyPending() const = 0;
  // Whether the server is shutting down: the connection closes after this response.
  virtual bool Stopping() const = 0;
};

}  // namespace platform::http
