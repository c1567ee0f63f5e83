// A server-side WebSocket connection (RFC 6455) taken over from the HTTP server after the
// upgrade request was routed to its handler. Beast stays inside session.cpp.
//
// Accept completes the handshake on the hijacked connection (no subprotocol, no extension,
// no header beyond the handshake's own) and returns the session; nothing is read until
// Start. The session then lives on the I/O context as asynchronous operations on the
// connection's strand, holding no thread while it waits:
//   - the reader takes one whole message at a time, up to Options::read_limit bytes (a
//     longer one ends the session); control frames are answered by the layer itself;
//     binary messages are skipped; each text message goes to the text handler;
//   - Write queues one unfragmented text frame and returns at once; frames leave in the
//     order they were queued. More than Options::queue_limit frames, or more than
//     Options::queue_bytes bytes of frames, waiting closes the session: a slow reader never
//     holds up a writer, nor holds more than its bound (a frame is counted whole by every
//     session it waits in, although they share it). Such a peer is reset rather than shut
//     down: a close in order would wait behind what it does not read.
//   - a frame that comes while the frames before it have made no progress for
//     Options::stall (not a byte taken by the connection) resets the session as well: a peer
//     that reads nothing holds no place for long, once its owner sends now and then (the
//     relay's keep-alive).
// There is no other time-out: the session ends when the peer closes, the connection fails,
// the text handler says so, or Close is called. Once a close frame went out (the answer to
// the peer's, or the layer's own after a protocol failure) the connection is cut at once,
// without waiting for the peer to hang up. What the session holds (Accept's holds: its places
// in the bounds it was admitted under) is let go as soon as its connection is closed.
//
// The text handler may block (the server's loop grows meanwhile, see http::BlockingScope).
//
// Thread-safety: Write, Close, Closed and RemoteAddr may be called from any thread at any
// time, also after the session ended (Write then refuses). The handlers run on the
// session's strand, one call at a time, and are dropped when the session ends, so what
// they hold (even the session's owner) is released then. The I/O context must outlive
// every session made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response_writer.h"

namespace platform::ws {

// Messages from peers stay within this size.
inline constexpr std::size_t kReadLimit = 256 * 1024;
// Frames, and bytes of frames, a session may have waiting before it gives up on its peer. A
// frame larger than the byte bound still goes to a session that has nothing waiting.
inline constexpr std::size_t kQueueLimit = 1024;
inline constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;

struct Options {
  std::size_t read_limit = kReadLimit;
  std::size_t queue_limit = kQueueLimit;
  std::size_t queue_bytes = kQueueBytes;
  std::chrono::milliseconds stall{0};  // 0: writes that make no progress are not looked at
};

using Frame = std::shared_ptr<const std::string>;
// A place a session holds in a bound it was admitted under (http::HandOverPlace, or one of
// a Quota): given back when the last copy goes.
using Hold = std::shared_ptr<const void>;

class Session {
 public:
  // One text message, valid during the call. Returning false ends the session (the end
  // handler is not called then). It must not throw.
  using TextHandler = std::function<bool(Session&, std::string_view)>;
  // Reading stopped because of text (the peer closed, the connection failed, Close). Called
  // at most once.
  using EndHandler = std::function<void(Session&, const std::string& why)>;

  virtual ~Session() = default;

  // The peer's address as given to Accept.
  virtual const std::string& RemoteAddr() const = 0;
  // Starts reading. Call once.
  virtual void Start(TextHandler on_text, EndHandler on_end) = 0;
  // Queues frame as one text message; false when refused (closed, or over the bound,
  // which closes the session).
  virtual bool Write(Frame frame) = 0;
  // Starts closing and returns at once; later calls do nothing.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

// Called with the session once the request is found a valid upgrade, before the answer is
// written, on the thread of Accept; it must not throw. Frames written from then on leave
// after the answer, in order, so that whoever is handed the session here (a relay listing
// it) misses nothing the peer could expect once it sees the answer.
using Ready = std::function<void(const std::shared_ptr<Session>&)>;

// Completes the handshake on conn (a connection the HTTP server handed over; bytes already
// read past its head are kept as the first bytes of the session). The answer is written
// before Accept returns, blocking the caller's thread meanwhile. Throws std::runtime_error
// with the handshake's failure when the request is no valid WebSocket upgrade (the layer
// has answered it on the wire then) or conn is not a server connection; a session already
// handed to ready is closed then (its writes are refused). The session keeps holds until its
// connection is closed, a failed handshake's too.
std::shared_ptr<Session> Accept(std::unique_ptr<http::HijackedConn> conn, std::string remote,
                                Options options = {}, const Ready& ready = {},
                                std::vector<Hold> holds = {});

}  // namespace platform::ws
