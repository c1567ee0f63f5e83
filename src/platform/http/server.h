// The HTTP/1.1 server: one listener on all interfaces (IPv6 dual-stack, IPv4 when IPv6 is not
// available) and several I/O loops, one per core by default; accepted connections are dealt
// to the loops in turn.
//
// Threads: a request's head and, up to its body limit, its body are read asynchronously; an
// idle keep-alive connection or a slow sender holds no thread. The complete request then runs
// its handler on the I/O thread that read it, with no hand-off to another thread (see
// handoff.h for what the handler owns meanwhile). Handlers may block (database, hand-over
// queues, outbound calls): a loop whose threads have all been inside handlers for a
// millisecond or two gets more threads, up to max_workers threads for the whole server, and
// threads beyond one per loop end after worker_idle without being needed.
//
// Request bodies: Request::body delivers the bytes read before the handler ran and then, for
// a body beyond the limit that the handler raised with Request::SetBodyLimit, streams the
// rest from the socket in pieces as the handler reads (BodyReader::Read blocks the handler's
// thread until bytes come or the read time-out passes; the loop grows meanwhile). A large
// upload is thus never held in memory whole. "Expect: 100-continue" is answered before a
// body within the limit is read, else at the handler's first read.
//
// Limits against bad input (the defaults of ServerOptions):
//   - request head (request line and header fields): 64 KiB, past it "431 Request Header
//     Fields Too Large" and the connection is closed;
//   - request body: 32 MiB unless the handler raises it for its request
//     (Request::SetBodyLimit) before reading; past it the read throws BodyTooLarge, which,
//     when the handler lets it escape before writing, is answered 413; the connection closes;
//   - Transfer-Encoding: only "chunked" as the one coding; a list, a second field, or chunked
//     together with Content-Length get "400 Bad Request", any other coding "501 Not
//     Implemented"; the connection closes (a body of unknown framing cannot be skipped);
//   - time: 60 s to read a request head, 60 s more for its body, 60 s to write the response
//     (counted from the end of the head); an idle keep-alive connection closes after 60 s;
//   - a malformed request gets "400 Bad Request" and the connection closes;
//   - after a WebSocket upgrade (platform/ws): 256 KiB per client message, 1,024 frames
//     and 8 MiB queued per session; none of the time-outs above;
//   - a handler that throws gets a 500 when it wrote nothing yet; the connection closes, the
//     failure goes to ServerOptions::log and the process goes on;
//   - descriptors: a reserve is kept free below the limit of open files for everything that is
//     no connection (the database, files, outbound calls). An accepted connection whose
//     descriptor falls into the reserve makes room: the connections that have waited longest
//     for a request (idle keep-alive ones, new ones that sent nothing, heads that never end)
//     are closed, a batch at a time, the older half of them at most. Connections that a
//     handler runs on, and those handed over (WebSocket sessions), are never closed for it.
//     Once half the reserve is gone, a new connection that finds nothing to close is closed
//     at once, and one that finds some waits for them (up to 50 ms) before the next is
//     accepted. Connections handed over stay below the reserve, with as many descriptors
//     again as the reserve (half of what is below it, at most) left for the others: past
//     that ResponseWriter::ReserveHandOver refuses, so that a crowd of sessions never shuts
//     out ordinary requests. The limit is read when serving starts;
//   - out of descriptors all the same (EMFILE, ENFILE) at accept: room is made as above if
//     there is any to make; else it is logged at most once a second, accepting pauses 50 ms
//     and resumes; open connections are served on. RaiseOpenFileLimit lifts the soft limit
//     at start.
// A response after which the server closes the connection says "Connection: close".
// Responses are framed by WireWriter (wire_writer.h).
//
// Thread-safety: Listen and Serve are called once, from one thread; Stop, Port and GetStats
// from any thread. Serve must have returned before the server is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/http/mux.h"

namespace platform::http {

struct ServerOptions {
  int port = 0;                // 0: an ephemeral port (see Server::Port); callers keep it
                               // within 0..65535
  std::size_t io_threads = 0;  // I/O loops; 0: one per core the process may run on
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::milliseconds idle_timeout{60000};
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::size_t max_workers = 4096;  // threads of all loops together
  std::chrono::milliseconds worker_idle{10000};
  // Descriptors kept free for what is no connection (see the limits above); 0: an eighth of
  // the limit of open files, at least 64 and at most 4096.
  std::size_t fd_reserve = 0;
  // How long Stop waits for running handlers before cutting their connections.
  std::chrono::milliseconds shutdown_grace{5000};
  // Where the server reports failures (a handler that threw, an I/O thread's failure, accept
  // out of descriptors), one line each. Unset: standard error.
  std::function<void(std::string_view line)> log;
  // Targets whose handlers take their bodies as they arrive (chunked uploads written
  // straight to disk): such a request runs as soon as its head is in, so its body is never
  // held in memory and the handler sees it while it is still coming; a slow sender then
  // holds the handler's thread (the loop grows meanwhile). Null: every body within the limit
  // is read before the handler runs.
  std::function<bool(std::string_view target)> streams_body;
  // The clock of the Date header; null: the system clock. Not owned; it outlives the server.
  const platform::Clock* clock = nullptr;
};

struct ServerStats {
  std::size_t connections = 0;     // open connections (hijacked ones not counted)
  std::size_t active_workers = 0;  // handlers running now
  std::size_t worker_threads = 0;  // threads of the I/O loops
  std::uint64_t requests = 0;      // requests handed to the handler so far
  std::size_t handed_over = 0;     // places held by connections handed over (see the limits)
  std::size_t handover_limit = 0;  // the most there may be; SIZE_MAX before serving
};

// Work that waits (a database look-up, a hand-over to a worker, a file write) on one of the
// server's I/O threads, in a handler or in code that owns a connection the server handed over
// (a WebSocket session's message handler): for the scope's life the thread counts as a
// handler that waits, so that its loop grows as it does for a blocked handler, without the
// server looking at the thread, and the loop's other connections are served on. Elsewhere it
// does nothing. Not copyable; use on the stack.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool marked_ = false;
  bool busy_ = false;  // the scope, not a handler, made the thread busy
};

// Raises the soft limit of open files to the hard limit. Returns the soft limit now in force.
std::uint64_t RaiseOpenFileLimit();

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
