// The response side of one HTTP exchange, in the shape handlers of this system expect:
// headers may be changed until the first WriteHeader (or Write, which implies status 200);
// the first status wins and later calls are ignored; writes after it stream the body.
// A writer belongs to the task serving the request; it is not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http/header.h"

namespace platform::http {

class Request;

// What Hijack hands over: the connection, taken out of the HTTP server. Its concrete type is
// known to platform code only (the WebSocket upgrade); everything else treats it as opaque.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
};

// A place among the connections a server has handed over (see ReserveHandOver): held while a
// copy lives, given back when the last one goes, from any thread.
using HandOverPlace = std::shared_ptr<const void>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& Headers() = 0;
  // Sends the status line and headers. Only the first call has effect.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first when none was sent). Throws
  // std::runtime_error when the connection fails.
  virtual void Write(std::string_view bytes) = 0;
  // Whether a status was sent, and which.
  virtual bool WroteHeader() const = 0;
  virtual int Status() const = 0;
  // Takes the connection out of the server; null when this writer cannot (a recorder in a
  // test, or a response already started). After success the writer must not be used.
  virtual std::unique_ptr<HijackedConn> Hijack() { return nullptr; }
  // A place for this connection among those the server hands over (WebSocket sessions), which
  // it keeps below its descriptor reserve so that ordinary requests are still served: taken
  // before Hijack and held until the connection handed over is closed. Null when the server
  // holds as many as its descriptors leave room for, or when this writer cannot hand over;
  // the writer may then still answer.
  virtual HandOverPlace ReserveHandOver() { return nullptr; }
  // The writer this one wraps, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

}  // namespace platform::http
