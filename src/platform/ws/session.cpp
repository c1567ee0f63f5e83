#include "platform/ws/session.h"

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/http/hijack.h"
#include "platform/http/server.h"

namespace platform::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

// The read buffer is let go after a message this large, so that an idle session keeps no
// more than a small one.
constexpr std::size_t kKeepBuffer = 16 * 1024;

// The request fields the handshake reads, followed by the bytes the client sent after its
// head: the layer parses the head again from its own buffer and keeps the rest as frames.
std::string HandshakeBytes(const bhttp::request<bhttp::empty_body>& head,
                           const beast::flat_buffer& rest) {
  std::string out(head.method_string());
  out += " / HTTP/";
  out += std::to_string(head.version() / 10);
  out += '.';
  out += std::to_string(head.version() % 10);
  out += "\r\n";
  for (const auto& f : head) {
    switch (f.name()) {
      case bhttp::field::host:
      case bhttp::field::connection:
      case bhttp::field::upgrade:
      case bhttp::field::sec_websocket_key:
      case bhttp::field::sec_websocket_version:
        out += f.name_string();
        out += ": ";
        out += f.value();
        out += "\r\n";
        break;
      default:
        break;
    }
  }
  out += "\r\n";
  out += beast::buffers_to_string(rest.data());
  return out;
}

// The connection under the WebSocket layer. The layer names itself in a Server field of its
// handshake answer whatever it is told; the answer is written synchronously, in one piece
// for the head, and leaves here without that field. Everything else passes through.
class Conn {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit Conn(beast::tcp_stream s) : next_(std::move(s)) {}

  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }
  const beast::tcp_stream& next_layer() const { return next_; }
  void HandshakeDone() { handshake_ = false; }
  // When the connection last took bytes of a write: a write goes on with a new write_some
  // only once the one before took some. The strand's.
  std::chrono::steady_clock::time_point Progressed() const { return progressed_; }
  void Progress() { progressed_ = std::chrono::steady_clock::now(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    return next_.socket().read_some(b, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return next_.socket().read_some(b);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    if (!handshake_) return next_.socket().write_some(b, ec);
    std::string bytes = beast::buffers_to_string(b);
    if (const auto at = bytes.find("\r\nServer:"); at != std::string::npos) {
      bytes.erase(at, bytes.find("\r\n", at + 2) - at);
    }
    asio::write(next_.socket(), asio::buffer(bytes), ec);
    return ec ? 0 : asio::buffer_size(b);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return next_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    Progress();
    return next_.async_write_some(b, std::forward<Handler>(h));
  }

  // The server hangs up first (RFC 6455 7.1.1), so a peer that never does holds nothing.
  // The synchronous form serves Beast's blocking calls, which the session never makes.
  [[maybe_unused]] friend void teardown(beast::role_type, Conn& c, error_code& ec) { c.Cut(ec); }
  template <class Handler>
  friend void async_teardown(beast::role_type, Conn& c, Handler&& h) {
    error_code ec;
    c.Cut(ec);
    asio::post(c.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), ec));
  }

 private:
  void Cut(error_code& ec) {
    next_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    next_.socket().close(ec);
  }

  beast::tcp_stream next_;
  bool handshake_ = true;
  std::chrono::steady_clock::time_point progressed_{};
};

class BeastSession;

// The frames bound for the sessions of one I/O loop, handed to the loop in one piece: an
// event written to a thousand sessions wakes each loop once, not once per session, and each
// frame goes onto its session's strand from the loop's own thread, where an idle strand runs
// it at once. One hand-over runs at a time, so frames keep the order they were added in.
// Add is safe from any thread.
class Outbox final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  // Made by Of only, on an io_context.
  explicit Outbox(asio::execution_context& ctx)
      : service(ctx), ioc_(static_cast<asio::io_context*>(&ctx)) {}

  // The loop's outbox of a session on the strand ex; null when ex is no strand of an I/O
  // loop (its frames are then posted one by one).
  static Outbox* Of(const beast::tcp_stream::executor_type& ex) {
    const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    if (strand == nullptr) return nullptr;
    return &asio::use_service<Outbox>(strand->get_inner_executor().context());
  }

  void Add(std::shared_ptr<BeastSession> session, Frame frame);

 private:
  struct Item {
    std::shared_ptr<BeastSession> session;
    Frame frame;
  };

  void HandOver();
  void shutdown() override {
    std::vector<Item> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }

  asio::io_context* const ioc_;
  std::mutex mu_;  // guards items_ and posted_
  std::vector<Item> items_;
  bool posted_ = false;  // a hand-over is queued or running on the loop
};

class BeastSession final : public Session, public std::enable_shared_from_this<BeastSession> {
 public:
  BeastSession(beast::tcp_stream stream, std::string remote, Options options,
               std::vector<Hold> holds)
      : ws_(std::move(stream)),
        remote_(std::move(remote)),
        options_(options),
        outbox_(Outbox::Of(ws_.get_executor())),
        holds_(std::move(holds)) {
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(options_.read_limit);
    ws_.auto_fragment(false);
    ws_.text(true);
  }

  // The handshake, blocking; throws its failure.
  void Handshake(const bhttp::request<bhttp::empty_body>& head, const beast::flat_buffer& rest,
                 const Ready& ready) {
    if (ready) {
      // The layer hands its answer here once it has judged the request, before writing it.
      ws_.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
        if (res.result() == bhttp::status::switching_protocols) ready(shared_from_this());
      }));
    }
    error_code ec;
    if (rest.size() == 0) {
      ws_.accept(head, ec);
    } else {
      const std::string bytes = HandshakeBytes(head, rest);
      ws_.accept(asio::buffer(bytes), ec);
    }
    ws_.next_layer().HandshakeDone();
    if (ready) ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (ec) {
      // Whoever ready handed the session to drops it at its first refused write.
      Close();
      throw std::runtime_error("websocket: " + ec.message());
    }
    std::lock_guard lock(early_mu_);
    for (Frame& frame : early_) Post(std::move(frame));
    early_ = {};
    answered_.store(true, std::memory_order_release);
  }

  const std::string& RemoteAddr() const override { return remote_; }

  void Start(TextHandler on_text, EndHandler on_end) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), on_text = std::move(on_text),
                                    on_end = std::move(on_end)]() mutable {
      self->on_text_ = std::move(on_text);
      self->on_end_ = std::move(on_end);
      if (self->closed_.load()) return self->End("websocket: session closed");
      self->Read();
    });
  }

  bool Write(Frame frame) override {
    if (!frame || closed_.load()) return false;
    if (!Take(*frame)) {
      // A peer that does not read takes no close in order either: it is reset, and what the
      // sockets still hold for it goes at once.
      abort_.store(true);
      Close();
      return false;
    }
    if (!answered_.load(std::memory_order_acquire)) {
      // The handshake's answer is still being written on its own thread: the frame waits
      // for it rather than race it onto the connection.
      std::lock_guard lock(early_mu_);
      if (!answered_.load(std::memory_order_relaxed)) {
        early_.push_back(std::move(frame));
        return true;
      }
    }
    Post(std::move(frame));
    return true;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shut(); });
  }

  bool Closed() const override { return closed_.load(); }

  // The loop's thread: takes frame onto the strand, at once when the strand is idle.
  void Deliver(Frame frame) {
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), frame = std::move(frame)]() mutable {
                     self->Enqueue(std::move(frame));
                   });
  }

 private:
  // Counts frame in as waiting; false, counting nothing, when it would pass a bound.
  bool Take(const std::string& frame) {
    if (pending_.fetch_add(1) >= options_.queue_limit) {
      pending_.fetch_sub(1);
      return false;
    }
    const std::size_t had = pending_bytes_.fetch_add(frame.size());
    if (had != 0 && had + frame.size() > options_.queue_bytes) {
      pending_bytes_.fetch_sub(frame.size());
      pending_.fetch_sub(1);
      return false;
    }
    return true;
  }
  // Counts frame out: written or dropped.
  void Drop(const std::string& frame) {
    pending_bytes_.fetch_sub(frame.size());
    pending_.fetch_sub(1);
  }

  // Hands frame to the strand's queue; frames posted from one thread leave in that order.
  void Post(Frame frame) {
    if (outbox_ != nullptr) return outbox_->Add(shared_from_this(), std::move(frame));
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->Enqueue(std::move(frame));
    });
  }

  // Strand only, from here on.
  void Enqueue(Frame frame) {
    if (!shut_ && Stalled()) {
      // As a peer past the queue's bound: it takes no close in order either.
      abort_.store(true);
      Shut();
    }
    if (shut_) {
      Drop(*frame);
      return;
    }
    queue_.push_back(std::move(frame));
    if (!writing_) WriteFront();
  }

  void Read() {
    ws_.async_read(buf_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec) return End(ec.message());
    bool go = true;
    if (ws_.got_text() && on_text_) {
      const http::BlockingScope blocking;  // the handler may wait for the database
      const auto data = buf_.cdata();
      go = on_text_(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    if (buf_.capacity() > kKeepBuffer) {
      buf_ = beast::flat_buffer();
    } else {
      buf_.consume(buf_.size());
    }
    if (!go) {
      Shut();
      Release();
      return;
    }
    Read();
  }

  // Whether the frames waiting have made no progress for the stall bound.
  bool Stalled() const {
    return writing_ && options_.stall.count() > 0 &&
           std::chrono::steady_clock::now() - ws_.next_layer().Progressed() >= options_.stall;
  }

  void WriteFront() {
    writing_ = true;
    ws_.next_layer().Progress();  // the wait begins
    const Frame& f = queue_.front();
    ws_.async_write(asio::buffer(*f),
                    [self = shared_from_this()](error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    Drop(*queue_.front());
    queue_.pop_front();  // the frame just written; Shut keeps it while it is in flight
    if (ec || shut_) {
      Shut();
      return;
    }
    if (!queue_.empty()) WriteFront();
  }

  // Ends the connection: pending operations complete with an error.
  void Shut() {
    if (shut_) return;
    shut_ = true;
    closed_.store(true);
    // The frame in flight is popped when its write ends.
    const std::size_t keep = writing_ ? 1 : 0;
    for (std::size_t i = keep; i < queue_.size(); ++i) Drop(*queue_[i]);
    queue_.resize(keep);
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    if (abort_.load()) {
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    socket.close(ignored);
    holds_.clear();  // the descriptor is free
  }

  void End(const std::string& why) {
    Shut();
    EndHandler end = std::move(on_end_);
    Release();
    if (end) end(*this, why);
  }

  void Release() {
    on_text_ = nullptr;
    on_end_ = nullptr;
  }

  websocket::stream<Conn> ws_;
  const std::string remote_;
  const Options options_;
  Outbox* const outbox_;                       // its loop's; null: frames are posted one by one
  std::atomic<bool> closed_{false};            // no more writes are taken
  std::atomic<bool> abort_{false};             // closed over a bound: reset, not shut down
  std::atomic<std::size_t> pending_{0};        // frames taken and not yet written or dropped
  std::atomic<std::size_t> pending_bytes_{0};  // their bytes
  std::atomic<bool> answered_{false};          // the handshake's answer is out; set once
  std::mutex early_mu_;                        // guards early_ and the setting of answered_
  std::vector<Frame> early_;                   // written before the answer went out
  // Strand only:
  beast::flat_buffer buf_;
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool shut_ = false;  // the socket is closed
  TextHandler on_text_;
  EndHandler on_end_;
  std::vector<Hold> holds_;  // until shut_
};

void Outbox::Add(std::shared_ptr<BeastSession> session, Frame frame) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({std::move(session), std::move(frame)});
    if (posted_) return;
    posted_ = true;
  }
  asio::post(*ioc_, [this] { HandOver(); });
}

// The loop's thread. What arrives meanwhile waits for the next hand-over, queued behind the
// loop's other work rather than starving it.
void Outbox::HandOver() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
  }
  for (Item& item : items) item.session->Deliver(std::move(item.frame));
  items.clear();
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      posted_ = false;
      return;
    }
  }
  asio::post(*ioc_, [this] { HandOver(); });
}

}  // namespace

std::shared_ptr<Session> Accept(std::unique_ptr<http::HijackedConn> conn, std::string remote,
                                Options options, const Ready& ready, std::vector<Hold> holds) {
  auto* hijacked = dynamic_cast<http::HijackedStream*>(conn.get());
  if (hijacked == nullptr) throw std::runtime_error("websocket: not a server connection");
  auto session = std::make_shared<BeastSession>(std::move(hijacked->stream), std::move(remote),
                                                options, std::move(holds));
  session->Handshake(hijacked->head, hijacked->buffer, ready);
  return session;
}

}  // namespace platform::ws
