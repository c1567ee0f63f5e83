// The HTTP/1.1 server: one listener on all interfaces (IPv6 dual-stack, IPv4 when IPv6 is not
// available), asynchronous accept and request-head reading on a few I/O threads, and the
// handler run on an elastic worker pool with blocking body reads and response writes. An
// idle keep-alive connection holds no thread.
//
// Limits against bad input (the defaults of ServerOptions):
//   - request head (request line and header fields): 64 KiB, past it "431 Request Header
//     Fields Too Large" and the connection is closed;
//   - request body: 32 MiB unless the handler raises it for its request
//     (Request::SetBodyLimit) before reading; past it the read throws BodyTooLarge, which,
//     when the handler lets it escape before writing, is answered 413; the connection closes;
//   - time: 60 s to read a request head, 60 s more for its body, 60 s to write the response
//     (counted from the end of the head); an idle keep-alive connection closes after 60 s;
//   - a malformed request gets "400 Bad Request" and the connection closes;
//   - a handler that throws gets a 500 when it wrote nothing yet; the connection closes and
//     the process goes on.
// Responses: the handler's Content-Length is used when set before the first write; else a
// response that fits the first 16 KiB gets a Content-Length; else chunked (HTTP/1.1) or
// delimited by closing (HTTP/1.0). A Date header is added when the handler set none.
//
// Thread-safety: Listen and Serve are called once, from one thread; Stop, Port and GetStats
// from any thread. Serve must have returned before the server is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/mux.h"

namespace platform::http {

struct ServerOptions {
  int port = 0;                // 0: an ephemeral port (see Server::Port); callers keep it
                               // within 0..65535
  std::size_t io_threads = 0;  // 0: between 2 and 4, by the number of cores
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::size_t min_workers = 2;
  std::size_t max_workers = 1024;
  std::chrono::milliseconds worker_idle{30000};
  // How long Stop waits for running handlers before cutting their connections.
  std::chrono::milliseconds shutdown_grace{5000};
};

struct ServerStats {
  std::size_t connections = 0;     // open connections (hijacked ones not counted)
  std::size_t active_workers = 0;  // handlers running now
  std::size_t worker_threads = 0;  // threads of the worker pool
  std::uint64_t requests = 0;      // requests handed to the handler so far
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Returns "" on success, else the error text.
  std::string Listen();
  // The bound port (after Listen), 0 before.
  int Port() const;
  // Listens when not yet done, then serves until Stop; failed accepts are retried, not
  // returned. Returns "" after Stop, the listen error's text when listening fails, or
  // "http: Serve called twice".
  std::string Serve();
  // Stops accepting, closes idle connections, lets running handlers finish (up to
  // shutdown_grace) and makes Serve return. Idempotent; does not wait.
  void Stop();
  ServerStats GetStats() const;

  class Impl;  // the implementation, defined in server.cpp only

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
