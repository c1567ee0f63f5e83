#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/handoff.h"
#include "platform/http/hijack.h"
#include "platform/http/util.h"
#include "platform/http/wire_writer.h"
#include "platform/task/thread_name.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How often the loops are looked at for threads stuck in handlers.
constexpr std::chrono::milliseconds kTick{1};
// Ticks a handler must have waited before its thread counts as stuck: long enough that a
// lock held up by a loaded machine does not count.
constexpr std::uint64_t kStuckTicks = 5;
// Ticks after which a handler that keeps its CPU busy counts as stuck too.
constexpr std::uint64_t kBusyTicks = 50;
// Pause of accepting after running out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// Growth step of the buffer of a body of unknown length.
constexpr std::size_t kBodyStep = 16 * 1024;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsSilentClose(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The status line refusing the request's framing, or "" when it is sound. Only "chunked" as
// the one coding is accepted: anything else leaves the end of the body in doubt, and a body
// read as the next request is how requests are smuggled past a proxy.
std::string_view CheckFraming(const bhttp::request_parser<bhttp::buffer_body>& p) {
  const auto& msg = p.get();
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++fields;
      value = f.value();
    }
  }
  if (fields == 0) return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (fields > 1 || value.empty() || value.find(',') != std::string_view::npos) {
    return "400 Bad Request";
  }
  if (beast::iequals(value, "chunked")) {
    if (msg.find(bhttp::field::content_length) != msg.end()) return "400 Bad Request";
    return {};
  }
  if (!std::all_of(value.begin(), value.end(), IsTokenChar)) return "400 Bad Request";
  return "501 Not Implemented";
}

// Thrown inside a loop thread to end it.
struct RetireThread {};

// Whether the thread waits in the kernel (a sleep, a lock, a socket, the database) rather
// than runs or waits for a CPU: a handler held up by a loaded machine is not helped by more
// threads.
bool Sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: assume the worst
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  // "tid (name) S ...": the state follows the last ')'.
  const char* end = std::strrchr(buf, ')');
  return end == nullptr || end[1] == 0 || end[2] != 'R';
}

}  // namespace

class Connection;

// One I/O loop: an io_context and the threads that run it. Threads beyond the first are
// added while the loop's threads are stuck in handlers and retired when they are spare.
struct Loop {
  struct Slot {
    std::thread thread;
    // The tick at which the thread's running handler began, plus one; 0: no handler.
    std::atomic<std::uint64_t> busy_since{0};
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    // In a BlockingScope: the thread is known to wait, the monitor need not look at it.
    std::atomic<bool> waits{false};
  };

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  // Makes the loop's reactor (descriptors of its own) now, not at its first connection, where
  // running out of descriptors would fail the accept.
  tcp::socket reactor{ioc};
  std::mutex mu;  // guards slots
  std::list<Slot> slots;
  Clock::time_point spare_since{};  // monitor only
};

namespace {
thread_local Loop::Slot* tl_slot = nullptr;
thread_local const std::atomic<std::uint64_t>* tl_tick = nullptr;  // the server's clock
}  // namespace

BlockingScope::BlockingScope() {
  if (tl_slot == nullptr || tl_tick == nullptr) return;
  if (tl_slot->waits.load(std::memory_order_relaxed)) return;      // an outer scope's
  if (tl_slot->busy_since.load(std::memory_order_relaxed) == 0) {  // not in a handler
    tl_slot->busy_since.store(tl_tick->load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    busy_ = true;
  }
  tl_slot->waits.store(true, std::memory_order_relaxed);
  marked_ = true;
}

BlockingScope::~BlockingScope() {
  if (!marked_) return;
  tl_slot->waits.store(false, std::memory_order_relaxed);
  if (busy_) tl_slot->busy_since.store(0, std::memory_order_relaxed);
}

class Server::Impl {
 public:
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), acceptor(accept_ioc), retry_timer(accept_ioc) {
    std::size_t n = opts.io_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  std::string Listen();
  void DoAccept();
  std::string Serve();
  void Stop();
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
  void CloseIdle();
  // The one place where failures are reported.
  void Report(const std::string& line) const;
  // Runs one thread of the loop until it is retired or the loop stops.
  void RunThread(Loop& loop, Loop::Slot& slot);
  void AddThreads(Loop& loop, std::size_t n);
  // Adds threads to stuck loops and retires spare ones, every tick, until stopped.
  void Monitor(const std::atomic<bool>& stop);
  std::uint64_t Tick() const { return tick.load(std::memory_order_relaxed); }

  Handler handler;
  ServerOptions opts;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::size_t> active{0};   // handlers running
  std::atomic<std::size_t> threads{0};  // loop threads alive
  std::atomic<std::uint64_t> tick{1};
  std::size_t next_loop = 0;               // accept side only
  Clock::time_point last_accept_report{};  // accept side only

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  bool listening = false;
  bool serving = false;
  bool stop_requested = false;

  // Declared last so that they go first: the handlers they still hold may own connections,
  // whose destructors use the registry above.
  std::vector<std::unique_ptr<Loop>> loops;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
};

// One client connection. Between requests it lives on its loop as asynchronous operations on
// its strand; while a handler runs, the handler owns it through ConnHandOff.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket socket, std::string peer)
      : srv_(srv), stream_(std::move(socket)), peer_(std::move(peer)) {
    error_code ec;
    stream_.socket().non_blocking(true, ec);  // the handler's writes poll with a deadline
    fd_ = stream_.socket().native_handle();
  }
  ~Connection() { srv_.Unregister(this); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // Closes the connection when no handler runs on it.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.cancel();
    });
  }

  // Cuts a connection whose handler outlives the grace period: pending and later I/O fail.
  void ForceShutdown() {
    std::lock_guard lock(fd_mu_);
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  friend class ConnHandOff;
  friend class ConnBody;

  void DoRead();
  void ReadHead();
  void OnHead(error_code ec);
  void ReadBody();
  void OnBody(error_code ec, std::size_t want);
  void RunHandler();
  void AfterHandler(bool keep);
  void FailRaw(std::string_view status_line);
  void Close();

  Server::Impl& srv_;
  beast::tcp_stream stream_;  // its executor is the connection's strand
  asio::steady_timer idle_timer_{stream_.get_executor()};
  bool idle_ = false;  // strand: waiting for the next request's first byte
  int fd_ = -1;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string peer_;
  std::string body_;  // the body read before the handler ran: body_[0, have_)
  std::size_t have_ = 0;
  std::size_t body_cap_ = 0;  // the most body_ may grow to
  std::size_t body_limit_ = 0;
  bool expect_continue_ = false;  // the client waits for "100 Continue" not sent yet
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::string tail_;       // response bytes left to the asynchronous side
  bool busy_ = false;      // strand: a handler owns the connection
  bool hijacked_ = false;  // the stream was handed over
  bool broken_ = false;    // handler side: the socket failed or timed out
  std::mutex fd_mu_;       // guards fd_open_ against ForceShutdown
  bool fd_open_ = true;
};

// The hand-off of handoff.h for one request on a connection.
class ConnHandOff final : public HandOff {
 public:
  explicit ConnHandOff(Connection& c) : c_(c) {}

  void Send(std::span<const std::string_view> parts, bool last) override {
    Check();
    std::size_t first = 0;
    std::size_t skip = 0;  // bytes of parts[first] already sent
    while (first < parts.size()) {
      std::array<asio::const_buffer, 8> bufs;
      std::size_t cnt = 0;
      for (std::size_t i = first; i < parts.size() && cnt < bufs.size(); ++i) {
        const std::size_t off = i == first ? skip : 0;
        bufs[cnt++] = asio::const_buffer(parts[i].data() + off, parts[i].size() - off);
      }
      error_code ec;
      std::size_t n =
          c_.stream_.socket().write_some(std::span<const asio::const_buffer>(bufs.data(), cnt), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (last) {
          // The rest goes out asynchronously after the handler returns.
          c_.tail_.clear();
          for (std::size_t i = first; i < parts.size(); ++i) {
            c_.tail_.append(parts[i].substr(i == first ? skip : 0));
          }
          return;
        }
        Wait(POLLOUT, c_.write_deadline_, "write response");
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec) Fail("write response", ec.message());
      while (first < parts.size() && n >= parts[first].size() - skip) {
        n -= parts[first].size() - skip;
        skip = 0;
        ++first;
      }
      skip += n;
    }
  }

  std::size_t ReadSome(char* buf, std::size_t n) override {
    Check();
    while (true) {
      error_code ec;
      const std::size_t got = c_.stream_.socket().read_some(asio::buffer(buf, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        Wait(POLLIN, c_.read_deadline_, "read body");
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::eof) return 0;
      if (ec) Fail("read body", ec.message());
      return got;
    }
  }

  std::unique_ptr<HijackedConn> TakeOver() override {
    {
      std::lock_guard lock(c_.fd_mu_);
      c_.fd_open_ = false;  // no longer ours to shut down
    }
    c_.hijacked_ = true;
    error_code ec;
    c_.stream_.socket().non_blocking(false, ec);
    c_.stream_.expires_never();
    bhttp::request<bhttp::empty_body> head(std::move(c_.parser_->get().base()));
    auto conn = std::make_unique<HijackedStream>(std::move(c_.stream_), std::move(c_.buf_),
                                                 std::move(head));
    c_.srv_.Unregister(&c_);
    return conn;
  }

  bool BodyPending() const override { return !c_.parser_->is_done() || c_.expect_continue_; }
  bool Stopping() const override { return c_.srv_.stopping.load(); }

 private:
  void Check() const {
    if (c_.broken_) throw std::runtime_error("http: connection broken");
    if (c_.hijacked_) throw std::logic_error("http: connection hijacked");
  }

  void Wait(short events, Clock::time_point deadline, const char* what) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) Fail(what, "i/o timeout");
      pollfd pfd{c_.fd_, events, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) Fail(what, "poll failed");
    }
  }

  [[noreturn]] void Fail(const char* what, const std::string& why) {
    c_.broken_ = true;
    throw std::runtime_error(std::string("http: ") + what + ": " + why);
  }

  Connection& c_;
};

// The body of the request being served: the bytes read before the handler ran, then the rest
// streamed from the connection as the handler reads.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Connection& c, HandOff& h) : c_(c), h_(h), limit_(c.body_limit_) {}

  void SetLimit(std::size_t limit) override { limit_ = limit; }

  std::size_t Read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    auto& p = *c_.parser_;
    if (auto cl = p.content_length(); cl && *cl > limit_) TooLarge();
    // One byte past the limit tells a body over the limit from one that ends at it.
    const std::size_t room = read_ >= limit_ ? 1 : std::min(n, limit_ - read_ + 1);
    std::size_t got = 0;
    if (read_ < c_.have_) {
      got = std::min(room, c_.have_ - read_);
      std::copy_n(c_.body_.data() + read_, got, buf);
    } else {
      if (p.is_done()) return 0;
      got = Stream(buf, room);
    }
    read_ += got;
    if (read_ > limit_) TooLarge();
    return got;
  }

  bool Broken() const { return too_large_ || broken_; }

 private:
  // Blocking socket reads through the hand-off, for the parser.
  struct SyncStream {
    HandOff* h;
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& b, error_code& ec) {
      ec = {};
      const asio::mutable_buffer mb = *asio::buffer_sequence_begin(b);
      const std::size_t n = h->ReadSome(static_cast<char*>(mb.data()), mb.size());
      if (n == 0) ec = asio::error::eof;
      return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& b) {
      error_code ec;
      const std::size_t n = read_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  std::size_t Stream(char* buf, std::size_t room) {
    auto& p = *c_.parser_;
    try {
      if (c_.expect_continue_) {
        c_.expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        h_.Send(std::span<const std::string_view>(&kContinue, 1), false);
      }
      while (true) {
        auto& body = p.get().body();
        body.data = buf;
        body.size = room;
        body.more = true;
        error_code ec;
        SyncStream io{&h_};
        bhttp::read_some(io, c_.buf_, p, ec);
        const std::size_t got = room - body.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) throw std::runtime_error("http: read body: " + ec.message());
        if (got > 0 || p.is_done()) return got;
      }
    } catch (const std::runtime_error&) {
      broken_ = true;
      throw;
    }
  }

  [[noreturn]] void TooLarge() {
    too_large_ = true;
    throw BodyTooLarge();
  }

  Connection& c_;
  HandOff& h_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool too_large_ = false;
  bool broken_ = false;
};

void Connection::DoRead() {
  if (srv_.stopping.load()) {
    Close();
    return;
  }
  if (buf_.size() != 0) {
    ReadHead();  // a pipelined request
    return;
  }
  // Idle: wait for the first byte with no buffer and no read in progress, so that an idle
  // connection costs little more than its socket.
  buf_.shrink_to_fit();
  idle_ = true;
  idle_timer_.expires_after(std::max(srv_.opts.idle_timeout, srv_.opts.read_timeout));
  idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && self->idle_) self->stream_.socket().cancel();
  });
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->idle_ = false;
    self->idle_timer_.cancel();
    if (ec) {
      self->Close();
    } else {
      self->ReadHead();
    }
  });
}

void Connection::ReadHead() {
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // enforced by ConnBody, which the handler may raise
  stream_.expires_after(srv_.opts.read_timeout);
  bhttp::async_read_header(
      stream_, buf_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
}

void Connection::OnHead(error_code ec) {
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      FailRaw("431 Request Header Fields Too Large");
    } else if (IsSilentClose(ec)) {
      Close();
    } else {
      FailRaw("400 Bad Request");
    }
    return;
  }
  const auto& msg = parser_->get();
  const bool http10 = msg.version() < 11;
  std::size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) ++hosts;
  }
  std::string_view bad = CheckFraming(*parser_);
  if (bad.empty() && hosts > 1) bad = "400 Bad Request: too many Host headers";
  if (bad.empty() && hosts == 0 && !http10) bad = "400 Bad Request: missing required Host header";
  if (!bad.empty()) {
    FailRaw(bad);
    return;
  }
  const Clock::time_point start = Clock::now();
  read_deadline_ = start + srv_.opts.read_timeout;
  write_deadline_ = start + srv_.opts.write_timeout;
  body_limit_ = srv_.opts.max_body_bytes;
  have_ = 0;
  expect_continue_ =
      !http10 && !parser_->is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue");
  const auto cl = parser_->content_length();
  const bool streams = srv_.opts.streams_body && srv_.opts.streams_body(std::string_view(
                                                     msg.target().data(), msg.target().size()));
  if (parser_->is_done() || (cl && *cl > body_limit_) || streams) {
    // No body, one the handler must raise the limit for, or one it takes as it arrives: it
    // reads it as it goes.
    RunHandler();
    return;
  }
  // The buffer grows with what arrives, so that a large declared length that never comes
  // costs nothing.
  body_cap_ = cl ? static_cast<std::size_t>(*cl) : body_limit_ + 1;
  body_.clear();
  stream_.expires_at(read_deadline_);
  if (expect_continue_) {
    expect_continue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code e, std::size_t) {
                        if (e) {
                          self->Close();
                          return;
                        }
                        self->stream_.expires_at(self->read_deadline_);
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (have_ == body_.size()) {
    // A body of unknown length grows to one byte past the limit, which tells the handler
    // that there is more.
    body_.resize(std::min(std::max(body_.size() * 2, kBodyStep), body_cap_));
  }
  auto& body = parser_->get().body();
  const std::size_t want = body_.size() - have_;
  body.data = body_.data() + have_;
  body.size = want;
  body.more = true;
  bhttp::async_read_some(
      stream_, buf_, *parser_,
      [self = shared_from_this(), want](error_code ec, std::size_t) { self->OnBody(ec, want); });
}

void Connection::OnBody(error_code ec, std::size_t want) {
  have_ += want - parser_->get().body().size;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    if (IsSilentClose(ec)) {
      Close();
    } else {
      FailRaw("400 Bad Request");
    }
    return;
  }
  if (parser_->is_done() || have_ > body_limit_) {
    RunHandler();
    return;
  }
  ReadBody();
}

void Connection::RunHandler() {
  stream_.expires_never();
  busy_ = true;
  srv_.requests.fetch_add(1, std::memory_order_relaxed);
  srv_.active.fetch_add(1, std::memory_order_relaxed);
  if (tl_slot != nullptr) tl_slot->busy_since.store(srv_.Tick() + 1, std::memory_order_relaxed);

  // The request, its body reader and the writer end before the connection reads again, so
  // that nothing of this request is alive once the next one may run.
  bool keep = false;
  {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    const bool http10 = msg.version() < 11;
    req.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = peer_;
    req.header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      if (f.name() == bhttp::field::host) {
        req.host = std::string(f.value());
        continue;
      }
      req.header.AddCanonical(Header::Canonical(f.name_string()), std::string(f.value()));
    }
    if (auto cl = parser_->content_length()) {
      req.content_length = static_cast<std::int64_t>(*cl);
    } else {
      req.content_length = parser_->chunked() ? -1 : 0;
    }
    ConnHandOff handoff(*this);
    auto body = std::make_unique<ConnBody>(*this, handoff);
    ConnBody* body_ptr = body.get();
    req.body = std::move(body);

    // The response's buffers belong to the thread, not to the connection: an idle connection
    // keeps none.
    thread_local WireBuffers wire;
    WireWriter w(handoff, wire, req.method == "HEAD", http10, msg.keep_alive());
    tail_.clear();
    std::string failure;
    const bool target_ok = req.SetTarget(msg.target());
    try {
      if (!target_ok) {
        w.Headers().Set("Connection", "close");
        Error(w, "400 Bad Request", 400);
      } else {
        try {
          srv_.handler(w, req);
        } catch (const BodyTooLarge&) {
          if (w.Reset()) Error(w, StatusText(413), 413);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        if (!failure.empty() && !broken_) {
          srv_.Report("http: panic serving " + peer_ + ": " + failure);
          if (w.Reset()) Error(w, StatusText(500), 500);
        }
      }
      if (!w.Hijacked()) w.Finish();
    } catch (const std::exception&) {
      // The connection failed while answering: nothing more can be sent on it.
      broken_ = true;
    }
    if (tl_slot != nullptr) tl_slot->busy_since.store(0, std::memory_order_relaxed);
    srv_.active.fetch_sub(1, std::memory_order_relaxed);
    if (hijacked_) return;
    keep = !broken_ && failure.empty() && !w.CloseAfter() && !body_ptr->Broken() &&
           !handoff.BodyPending();
  }
  AfterHandler(keep);
}

void Connection::AfterHandler(bool keep) {
  busy_ = false;
  // An idle connection keeps no more than a small body's buffer.
  if (body_.capacity() > 4096) std::string().swap(body_);
  if (tail_.empty()) {
    if (keep && !srv_.stopping.load()) {
      DoRead();
    } else {
      Close();
    }
    return;
  }
  stream_.expires_at(write_deadline_);
  asio::async_write(stream_, asio::buffer(tail_),
                    [self = shared_from_this(), keep](error_code ec, std::size_t) {
                      std::string().swap(self->tail_);
                      if (!ec && keep && !self->srv_.stopping.load()) {
                        self->DoRead();
                      } else {
                        self->Close();
                      }
                    });
}

void Connection::FailRaw(std::string_view status_line) {
  std::string& h = tail_;
  h.assign("HTTP/1.1 ");
  h.append(status_line);
  h.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  h.append(status_line);
  stream_.expires_after(srv_.opts.write_timeout);
  asio::async_write(stream_, asio::buffer(h),
                    [self = shared_from_this()](error_code, std::size_t) { self->Close(); });
}

void Connection::Close() {
  std::lock_guard lock(fd_mu_);
  if (!fd_open_) return;
  fd_open_ = false;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.socket().close(ec);
}

// ---------------------------------------------------------------------------------------

std::uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

void Server::Impl::Report(const std::string& line) const {
  if (opts.log) {
    opts.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (listening) return {};
  error_code ec;
  const auto p = static_cast<unsigned short>(opts.port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), p), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (ec) {
    // No IPv6 on this host: IPv4 alone.
    ec = {};
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), p), ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return "listen tcp :" + std::to_string(opts.port) + ": " + ec.message();
  }
  port = acceptor.local_endpoint().port();
  listening = true;
  return {};
}

void Server::Impl::DoAccept() {
  Loop& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(asio::make_strand(loop.ioc), [this](error_code ec, tcp::socket socket) {
    if (stopping.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of descriptors: say so now and then, pause, go on. Open connections are
        // served meanwhile; the client waits in the backlog.
        const auto now = Clock::now();
        if (now - last_accept_report >= std::chrono::seconds(1)) {
          last_accept_report = now;
          Report("http: accept: " + ec.message() + "; retrying in " +
                 std::to_string(kAcceptBackoff.count()) + "ms");
        }
        retry_timer.expires_after(kAcceptBackoff);
        retry_timer.async_wait([this](error_code) {
          if (!stopping.load()) DoAccept();
        });
        return;
      }
      DoAccept();  // a peer gone before accept, and the like
      return;
    }
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    socket.set_option(asio::socket_base::keep_alive(true), opt_ec);
    const auto ep = socket.remote_endpoint(opt_ec);
    std::string peer = opt_ec ? std::string("unknown:0") : PeerText(ep);
    auto conn = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
    Register(conn);
    conn->Start();
    DoAccept();
  });
}

void Server::Impl::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  conns.emplace(c.get(), c);
}

void Server::Impl::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  if (conns.erase(c) > 0) cv.notify_all();
}

void Server::Impl::CloseIdle() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->CloseIfIdle();
}

void Server::Impl::RunThread(Loop& loop, Loop::Slot& slot) {
  NameThisThread("http-io");
  tl_slot = &slot;
  tl_tick = &tick;
  slot.tid.store(::gettid());
  while (true) {
    try {
      loop.ioc.run();
      break;
    } catch (const RetireThread&) {
      break;
    } catch (const std::exception& e) {
      Report(std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      Report("http: I/O thread: unknown exception");
    }
  }
  tl_slot = nullptr;
  tl_tick = nullptr;
  threads.fetch_sub(1);
  slot.done.store(true);
}

void Server::Impl::AddThreads(Loop& loop, std::size_t n) {
  std::lock_guard lock(loop.mu);
  for (std::size_t i = 0; i < n; ++i) {
    Loop::Slot& slot = loop.slots.emplace_back();
    threads.fetch_add(1);
    slot.thread = std::thread([this, &loop, &slot] { RunThread(loop, slot); });
  }
}

void Server::Impl::Monitor(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    std::this_thread::sleep_for(kTick);
    const std::uint64_t now_tick = tick.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = Clock::now();
    for (auto& lp : loops) {
      Loop& loop = *lp;
      std::size_t alive = 0;
      std::size_t stuck = 0;
      std::size_t running = 0;  // of the stuck ones looked at, those that run
      std::size_t looked = 0;
      {
        std::lock_guard lock(loop.mu);
        for (auto it = loop.slots.begin(); it != loop.slots.end();) {
          if (it->done.load()) {
            it->thread.join();
            it = loop.slots.erase(it);
            continue;
          }
          ++alive;
          const std::uint64_t since = it->busy_since.load(std::memory_order_relaxed);
          if (since != 0 && now_tick >= since - 1 + kStuckTicks) {
            ++stuck;
            // A few samples tell a loop that waits from one whose handlers compute (or wait
            // for a CPU on a loaded machine), without reading /proc for every thread.
            if (now_tick < since - 1 + kBusyTicks && looked < 2 &&
                !it->waits.load(std::memory_order_relaxed)) {
              ++looked;
              if (!Sleeping(it->tid.load())) ++running;
            }
          }
          ++it;
        }
      }
      const std::size_t free = alive - stuck + running;
      if (free == 0) {
        // Every thread waits in a handler: add half as many again, at least one, so that a
        // burst of blocking handlers is met in a few steps.
        const std::size_t total = threads.load();
        if (total < opts.max_workers) {
          AddThreads(loop, std::min(std::max<std::size_t>(1, alive / 2), opts.max_workers - total));
        }
        loop.spare_since = {};
      } else if (alive - stuck > 1) {
        if (loop.spare_since == Clock::time_point{}) {
          loop.spare_since = now;
        } else if (now - loop.spare_since >= opts.worker_idle) {
          // One spare thread fewer; the next one after another tick of spare threads.
          asio::post(loop.ioc, [] { throw RetireThread{}; });
          loop.spare_since = now - opts.worker_idle + std::chrono::milliseconds(10);
        }
      } else {
        loop.spare_since = {};
      }
    }
  }
}

std::string Server::Impl::Serve() {
  if (std::string err = Listen(); !err.empty()) return err;
  {
    std::lock_guard lock(mu);
    if (serving) return "http: Serve called twice";
    serving = true;
  }
  for (auto& lp : loops) AddThreads(*lp, 1);
  std::atomic<bool> monitor_stop{false};
  std::thread monitor([&] {
    NameThisThread("http-monitor");
    Monitor(monitor_stop);
  });
  auto accept_guard = asio::make_work_guard(accept_ioc);
  asio::post(accept_ioc, [this] { DoAccept(); });
  std::thread accept_thread([this] {
    NameThisThread("http-accept");
    while (true) {
      try {
        accept_ioc.run();
        return;
      } catch (const std::exception& e) {
        // The accept that failed is gone: start another.
        Report(std::string("http: accept: ") + e.what());
        retry_timer.expires_after(kAcceptBackoff);
        retry_timer.async_wait([this](error_code ec) {
          if (!ec && !stopping.load()) DoAccept();
        });
      }
    }
  });

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop_requested; });
  lock.unlock();

  // Shut down: no new connections, idle ones closed, running handlers given the grace time.
  asio::post(accept_ioc, [this] {
    error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
  });
  accept_guard.reset();
  accept_thread.join();
  CloseIdle();
  lock.lock();
  if (!cv.wait_for(lock, opts.shutdown_grace, [&] { return conns.empty(); })) {
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    lock.unlock();
    for (auto& c : live) c->ForceShutdown();
    live.clear();
    lock.lock();
    cv.wait_for(lock, opts.shutdown_grace, [&] { return conns.empty(); });
  }
  lock.unlock();
  monitor_stop.store(true);
  monitor.join();
  for (auto& lp : loops) {
    lp->guard.reset();
    lp->ioc.stop();
  }
  for (auto& lp : loops) {
    std::lock_guard loop_lock(lp->mu);
    for (auto& slot : lp->slots) slot.thread.join();
    lp->slots.clear();
  }
  lock.lock();
  serving = false;
  cv.notify_all();
  return {};
}

void Server::Impl::Stop() {
  stopping.store(true);
  std::lock_guard lock(mu);
  stop_requested = true;
  cv.notify_all();
}

// ---------------------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->Stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

std::string Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->port.load(); }
std::string Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }

ServerStats Server::GetStats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.connections = impl_->conns.size();
  }
  s.active_workers = impl_->active.load(std::memory_order_relaxed);
  s.worker_threads = impl_->threads.load(std::memory_order_relaxed);
  s.requests = impl_->requests.load(std::memory_order_relaxed);
  return s;
}

}  // namespace platform::http
