#include "platform/http/server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/hijack.h"
#include "platform/http/util.h"
#include "platform/http/worker_pool.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Responses up to this size are sent with a Content-Length; chunks are gathered to it.
constexpr std::size_t kBufferBytes = 16 * 1024;
// Unread body bytes the server reads away to keep a connection alive.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// "Date: ...\r\n" for the current second, cached per thread.
std::string_view DateLine() {
  thread_local std::time_t cached_sec = 0;
  thread_local std::string line;
  const auto now = std::chrono::system_clock::now();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cached_sec || line.empty()) {
    cached_sec = sec;
    line = "Date: " + HttpDate(now) + "\r\n";
  }
  return line;
}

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

void AppendHex(std::string* out, std::size_t n) {
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  out->append(buf, static_cast<std::size_t>(len));
}

}  // namespace

class Connection;

class Server::Impl {
 public:
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(o),
        io_threads(o.io_threads != 0
                       ? o.io_threads
                       : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4)),
        pool(o.min_workers, o.max_workers, o.worker_idle),
        ioc(static_cast<int>(io_threads)),
        acceptor(ioc),
        retry_timer(ioc) {}

  std::string Listen();
  void DoAccept();
  std::string Serve();
  void Stop();
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
  void CloseIdle();

  Handler handler;
  ServerOptions opts;
  std::size_t io_threads;
  WorkerPool pool;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> requests{0};

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  std::string failure;
  bool listening = false;
  bool serving = false;
  bool stop_requested = false;

  // Declared last so that it goes first: the handlers it still holds may own connections,
  // whose destructors use the registry above. The I/O objects follow it for the same reason.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
};

// One client connection. Between requests it lives on the I/O threads (an asynchronous head
// read holds it); while a handler runs, the worker owns it and does blocking I/O through
// asynchronous operations on the connection's strand, waiting for each on a semaphore.
class Connection final : public std::enable_shared_from_this<Connection>, public WorkerPool::Task {
 public:
  Connection(Server::Impl& srv, tcp::socket socket, std::string peer)
      : srv_(srv),
        exec_(socket.get_executor()),
        fd_(socket.native_handle()),
        stream_(std::move(socket)),
        peer_(std::move(peer)) {}
  ~Connection() override { srv_.Unregister(this); }

  void Start() {
    asio::dispatch(exec_, [self = shared_from_this()] { self->DoRead(); });
  }

  // On the strand: closes the connection when no handler runs on it.
  void CloseIfIdle() {
    asio::dispatch(exec_, [self = shared_from_this()] {
      if (!self->busy_) self->stream_.cancel();
    });
  }

  // Cuts a connection whose handler outlives the grace period: pending and later I/O fail.
  void ForceShutdown() {
    std::lock_guard lock(fd_mu_);
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }

  void Run() override;

  // Blocking I/O for the worker, as Beast's synchronous stream concepts need it.
  struct BlockingIo {
    Connection* c;
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& b, error_code& ec) {
      return c->SyncReadSome(asio::mutable_buffer(*asio::buffer_sequence_begin(b)), ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& b) {
      error_code ec;
      const std::size_t n = read_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  std::size_t SyncReadSome(asio::mutable_buffer b, error_code& ec);
  void NoteOutcome(const error_code& ec);
  // Starts an asynchronous operation on the strand with start(completion) and blocks the
  // worker until it completes; returns the bytes it moved.
  template <typename Begin>
  std::size_t AwaitOnStrand(Begin start, error_code& ec);
  // Hands the stream over (see hijack.h); the connection leaves the server.
  std::unique_ptr<HijackedConn> TakeOver();
  // Writes every buffer, first straight to the socket, then (when it would block) through
  // an asynchronous write with the write deadline.
  void SyncWrite(std::vector<asio::const_buffer>& bufs, error_code& ec);

  Server::Impl& srv_;
  const asio::any_io_executor exec_;  // the connection's strand
  const int fd_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::string peer_;
  std::string out_;  // response body buffer, kept across requests
  std::string head_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  bool busy_ = false;      // strand: a handler runs
  bool hijacked_ = false;  // strand/worker: the stream was handed over
  bool dead_ = false;      // worker: the socket must not be used directly any more
  std::binary_semaphore sem_{0};
  error_code op_ec_;
  std::size_t op_n_ = 0;
  std::mutex fd_mu_;  // guards fd_open_ against ForceShutdown
  bool fd_open_ = true;

 private:
  void DoRead();
  void OnHead(error_code ec);
  void FailRaw(std::string_view public_err);
  void Close();
  void AfterRequest(bool keep);
};

namespace {

// The body of the request being served, read from the connection on demand.
class ConnBody final : public BodyReader {
 public:
  ConnBody(Connection& c, std::size_t limit, bool expect_continue)
      : c_(c), limit_(limit), expect_continue_(expect_continue) {}

  void SetLimit(std::size_t limit) override { limit_ = limit; }

  std::size_t Read(char* buf, std::size_t n) override {
    if (!error_.empty()) throw std::runtime_error(error_);
    auto& p = *c_.parser_;
    if (p.is_done() || n == 0) return 0;
    if (auto cl = p.content_length(); cl && *cl > limit_) {
      too_large_ = true;
      throw BodyTooLarge();
    }
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::vector<asio::const_buffer> bufs{asio::buffer(kContinue.data(), kContinue.size())};
      error_code ec;
      c_.SyncWrite(bufs, ec);
      if (ec) Fail(ec);
    }
    // One byte past the limit tells a body over the limit from one that ends at it.
    const std::size_t room = read_ >= limit_ ? 1 : std::min(n, limit_ - read_ + 1);
    std::size_t got = 0;
    while (true) {
      auto& body = p.get().body();
      body.data = buf;
      body.size = room;
      error_code ec;
      Connection::BlockingIo io{&c_};
      bhttp::read_some(io, c_.buf_, p, ec);
      got = room - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) Fail(ec);
      if (got > 0 || p.is_done()) break;
    }
    read_ += got;
    if (read_ > limit_) {
      too_large_ = true;
      throw BodyTooLarge();
    }
    return got;
  }

  bool Broken() const { return too_large_ || !error_.empty(); }
  // The client waits for "100 Continue" that was never sent: its body will not come.
  bool ContinuePending() const { return expect_continue_; }

 private:
  [[noreturn]] void Fail(const error_code& ec) {
    error_ = "http: read body: " + ec.message();
    throw std::runtime_error(error_);
  }

  Connection& c_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool expect_continue_;
  bool too_large_ = false;
  std::string error_;
};

// The response side of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, const Request& r, bool keep_alive, bool http10)
      : c_(c),
        head_request_(r.method == "HEAD"),
        http10_(http10),
        close_(!keep_alive),
        out_(c.out_),
        head_(c.head_) {
    out_.clear();
  }

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) {
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    status_ = status;
    body_allowed_ = BodyAllowedForStatus(status) && !head_request_;
    // The head as it will be sent: later header changes have no effect.
    head_.clear();
    head_.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
    head_.append(std::to_string(status));
    head_.push_back(' ');
    const std::string_view text = StatusText(status);
    if (text.empty()) {
      head_.append("status code ");
      head_.append(std::to_string(status));
    } else {
      head_.append(text);
    }
    head_.append("\r\n");
    for (const auto& [name, value] : header_.Fields()) {
      if (!Header::ValidName(name)) continue;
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
      head_.append(name);
      head_.append(": ");
      head_.append(value);
      head_.append("\r\n");
    }
  }

  void Write(std::string_view bytes) override {
    if (hijacked_) throw std::logic_error("http: write on a hijacked connection");
    if (status_ == 0) WriteHeader(200);
    if (bytes.empty()) return;
    if (!body_allowed_) {
      if (head_request_) head_bytes_ += bytes.size();
      return;
    }
    if (cl_ >= 0 && body_sent_ + out_.size() + bytes.size() > static_cast<std::uint64_t>(cl_)) {
      throw std::runtime_error("http: wrote more than the declared Content-Length");
    }
    if (out_.size() + bytes.size() < kBufferBytes) {
      out_.append(bytes);
      return;
    }
    if (!committed_) {
      Commit(false, bytes);
      return;
    }
    Send(bytes);
  }

  bool WroteHeader() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::unique_ptr<HijackedConn> Hijack() override {
    if (status_ != 0 || committed_ || hijacked_ || broken_) return nullptr;
    hijacked_ = true;
    return c_.TakeOver();
  }

  // Completes the response after the handler returned.
  void Finish() {
    if (hijacked_ || broken_) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      Commit(true, {});
    } else {
      Send({}, true);
    }
    if (cl_ >= 0 && body_allowed_ && body_sent_ < static_cast<std::uint64_t>(cl_)) {
      close_ = true;  // the client waits for bytes that will not come
    }
  }

  // Forgets an unsent response so that an error answer can replace it.
  bool Reset() {
    if (committed_ || hijacked_ || broken_) return false;
    header_.Clear();
    status_ = 0;
    cl_ = -1;
    has_date_ = false;
    out_.clear();
    head_bytes_ = 0;
    return true;
  }

  bool Committed() const { return committed_; }
  bool Hijacked() const { return hijacked_; }
  bool Broken() const { return broken_; }
  bool CloseAfter() const { return close_ || broken_; }
  void SetClose() { close_ = true; }

 private:
  void ParseContentLength(const std::string& v) {
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return;  // an invalid value is dropped
    }
    cl_ = std::stoll(v);
  }

  // Sends the head with the buffered body and more.
  void Commit(bool final, std::string_view more) {
    committed_ = true;
    const bool status_allows = BodyAllowedForStatus(status_);
    if (!status_allows) {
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
      AppendLength(out_.size() + more.size());
    } else if (!http10_) {
      head_.append("Transfer-Encoding: chunked\r\n");
      chunked_ = true;
    } else {
      close_ = true;  // the body ends with the connection
    }
    if (close_) {
      head_.append("Connection: close\r\n");
    } else if (http10_) {
      head_.append("Connection: keep-alive\r\n");
    }
    if (!has_date_) head_.append(DateLine());
    head_.append("\r\n");
    SendWithHead(more, final);
  }

  void AppendLength(std::uint64_t n) {
    head_.append("Content-Length: ");
    head_.append(std::to_string(n));
    head_.append("\r\n");
  }

  void SendWithHead(std::string_view more, bool final) {
    std::vector<asio::const_buffer> bufs;
    bufs.emplace_back(head_.data(), head_.size());
    AddBody(&bufs, more, final);
    Flush(bufs);
  }

  void Send(std::string_view more, bool final = false) {
    std::vector<asio::const_buffer> bufs;
    AddBody(&bufs, more, final);
    if (!bufs.empty()) Flush(bufs);
  }

  void AddBody(std::vector<asio::const_buffer>* bufs, std::string_view more, bool final) {
    const std::size_t n = out_.size() + more.size();
    if (chunked_) {
      chunk_head_.clear();
      if (n > 0) AppendHex(&chunk_head_, n);
      if (!chunk_head_.empty()) bufs->emplace_back(chunk_head_.data(), chunk_head_.size());
    }
    if (!out_.empty()) bufs->emplace_back(out_.data(), out_.size());
    if (!more.empty()) bufs->emplace_back(more.data(), more.size());
    if (chunked_) {
      static constexpr std::string_view kCrlf = "\r\n";
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (n > 0) bufs->emplace_back(kCrlf.data(), kCrlf.size());
      if (final) bufs->emplace_back(kLast.data(), kLast.size());
    }
    body_sent_ += n;
  }

  void Flush(std::vector<asio::const_buffer>& bufs) {
    error_code ec;
    c_.SyncWrite(bufs, ec);
    out_.clear();
    if (ec) {
      broken_ = true;
      throw std::runtime_error("http: write response: " + ec.message());
    }
  }

  Connection& c_;
  Header header_;
  const bool head_request_;
  const bool http10_;
  bool close_;
  std::string& out_;
  std::string& head_;
  std::string chunk_head_;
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

}  // namespace

std::size_t Connection::SyncReadSome(asio::mutable_buffer b, error_code& ec) {
  ec = {};
  if (dead_) {
    ec = asio::error::not_connected;
    return 0;
  }
  if (b.size() == 0) return 0;
  // Bytes already in the kernel need no trip through the I/O threads.
  const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) {
    ec = asio::error::eof;
    dead_ = true;
    return 0;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, boost::system::system_category());
    dead_ = true;
    return 0;
  }
  return AwaitOnStrand(
      [this, b](auto done) {
        stream_.expires_at(read_deadline_);
        stream_.async_read_some(b, std::move(done));
      },
      ec);
}

template <typename Begin>
std::size_t Connection::AwaitOnStrand(Begin start, error_code& ec) {
  asio::post(exec_, [this, start] {
    start([this](error_code e, std::size_t got) {
      op_ec_ = e;
      op_n_ = got;
      sem_.release();
    });
  });
  sem_.acquire();
  ec = op_ec_;
  NoteOutcome(ec);
  return op_n_;
}

void Connection::NoteOutcome(const error_code& ec) {
  // After a failed or timed-out operation the socket may be closed and its descriptor number
  // reused by another connection: never touch it directly again.
  if (ec || !stream_.socket().is_open()) dead_ = true;
}

void Connection::SyncWrite(std::vector<asio::const_buffer>& bufs, error_code& ec) {
  ec = {};
  if (dead_) {
    ec = asio::error::not_connected;
    return;
  }
  // Straight to the socket while it takes the bytes.
  std::size_t first = 0;
  while (first < bufs.size()) {
    iovec iov[16];
    int cnt = 0;
    for (std::size_t i = first; i < bufs.size() && cnt < 16; ++i) {
      iov[cnt].iov_base = const_cast<void*>(bufs[i].data());
      iov[cnt].iov_len = bufs[i].size();
      ++cnt;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ec = error_code(errno, boost::system::system_category());
      dead_ = true;
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < bufs.size() && left >= bufs[first].size()) {
      left -= bufs[first].size();
      ++first;
    }
    if (left > 0) bufs[first] += left;
  }
  if (first == bufs.size()) return;
  std::vector<asio::const_buffer> rest(bufs.begin() + static_cast<std::ptrdiff_t>(first),
                                       bufs.end());
  AwaitOnStrand(
      [this, &rest](auto done) {
        stream_.expires_at(write_deadline_);
        asio::async_write(stream_, rest, std::move(done));
      },
      ec);
}

std::unique_ptr<HijackedConn> Connection::TakeOver() {
  {
    std::lock_guard lock(fd_mu_);
    fd_open_ = false;  // no longer ours to shut down
  }
  hijacked_ = true;
  stream_.expires_never();
  bhttp::request<bhttp::empty_body> head(std::move(parser_->get().base()));
  auto conn =
      std::make_unique<HijackedStream>(std::move(stream_), std::move(buf_), std::move(head));
  srv_.Unregister(this);
  return conn;
}

void Connection::DoRead() {
  // Runs on the strand.
  if (srv_.stopping.load()) {
    Close();
    return;
  }
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // enforced by ConnBody, which the handler may raise
  // A connection that sent nothing yet gets the idle time; the head the read time.
  const bool fresh = buf_.size() == 0;
  stream_.expires_after(fresh ? std::max(srv_.opts.idle_timeout, srv_.opts.read_timeout)
                              : srv_.opts.read_timeout);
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
  stream_.expires_never();
  busy_ = true;
  if (!srv_.pool.Submit(shared_from_this())) {
    busy_ = false;
    Close();
  }
}

void Connection::FailRaw(std::string_view public_err) {
  head_.assign("HTTP/1.1 ");
  head_.append(public_err);
  head_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  head_.append(public_err);
  stream_.expires_after(srv_.opts.write_timeout);
  asio::async_write(stream_, asio::buffer(head_),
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

void Connection::AfterRequest(bool keep) {
  asio::post(exec_, [self = shared_from_this(), keep] {
    self->busy_ = false;
    if (keep && !self->srv_.stopping.load()) {
      self->DoRead();
    } else {
      self->Close();
    }
  });
}

void Connection::Run() {
  auto& msg = parser_->get();
  const Clock::time_point start = Clock::now();
  read_deadline_ = start + srv_.opts.read_timeout;
  write_deadline_ = start + srv_.opts.write_timeout;
  srv_.requests.fetch_add(1, std::memory_order_relaxed);

  Request req;
  req.method = std::string(msg.method_string());
  const bool http10 = msg.version() < 11;
  req.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = peer_;
  req.header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  std::size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      req.host = std::string(f.value());
      continue;
    }
    req.header.AddCanonical(Header::Canonical(f.name_string()), std::string(f.value()));
  }
  std::string bad;
  if (!req.SetTarget(msg.target())) {
    bad = "400 Bad Request";
  } else if (hosts > 1) {
    bad = "400 Bad Request: too many Host headers";
  } else if (hosts == 0 && !http10) {
    bad = "400 Bad Request: missing required Host header";
  }
  if (!bad.empty()) {
    // Sent from the worker like any response, then the connection closes.
    std::string text = bad;
    head_ = "HTTP/1.1 " + text +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
    std::vector<asio::const_buffer> bufs{asio::buffer(head_)};
    error_code ec;
    SyncWrite(bufs, ec);
    AfterRequest(false);
    return;
  }
  if (auto cl = parser_->content_length()) {
    req.content_length = static_cast<std::int64_t>(*cl);
  } else {
    req.content_length = parser_->chunked() ? -1 : 0;
  }
  const bool expect_continue =
      !http10 && !parser_->is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue");
  auto body = std::make_unique<ConnBody>(*this, srv_.opts.max_body_bytes, expect_continue);
  ConnBody* body_ptr = body.get();
  req.body = std::move(body);

  ConnWriter w(*this, req, msg.keep_alive() && !srv_.stopping.load(), http10);
  try {
    srv_.handler(w, req);
  } catch (const BodyTooLarge&) {
    w.SetClose();
    if (w.Reset()) {
      try {
        Error(w, StatusText(413), 413);
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", peer_.c_str(), e.what());
    w.SetClose();
    if (w.Reset()) {
      try {
        Error(w, StatusText(500), 500);
      } catch (...) {
      }
    }
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s: unknown exception\n", peer_.c_str());
    w.SetClose();
    if (w.Reset()) {
      try {
        Error(w, StatusText(500), 500);
      } catch (...) {
      }
    }
  }
  if (w.Hijacked()) return;
  try {
    w.Finish();
  } catch (const std::exception&) {
  }
  bool keep = !w.CloseAfter() && !body_ptr->Broken() && !body_ptr->ContinuePending();
  if (keep && !parser_->is_done()) {
    // Read away a small unread rest so that the connection can serve the next request.
    try {
      body_ptr->SetLimit(kMaxDrainBytes);
      char sink[8192];
      std::size_t total = 0;
      while (total <= kMaxDrainBytes) {
        const std::size_t n = body_ptr->Read(sink, sizeof sink);
        if (n == 0) break;
        total += n;
      }
    } catch (const std::exception&) {
      keep = false;
    }
    keep = keep && parser_->is_done();
  }
  AfterRequest(keep && !dead_);
}

// ---------------------------------------------------------------------------------------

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
  acceptor.async_accept(asio::make_strand(ioc), [self = this](error_code ec, tcp::socket socket) {
    if (self->stopping.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a peer gone before accept: wait a little, go on.
      self->retry_timer.expires_after(std::chrono::milliseconds(50));
      self->retry_timer.async_wait([self](error_code) {
        if (!self->stopping.load()) self->DoAccept();
      });
      return;
    }
    error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    socket.set_option(asio::socket_base::keep_alive(true), opt_ec);
    const auto ep = socket.remote_endpoint(opt_ec);
    std::string peer = opt_ec ? std::string("unknown:0") : PeerText(ep);
    auto conn = std::make_shared<Connection>(*self, std::move(socket), std::move(peer));
    self->Register(conn);
    conn->Start();
    self->DoAccept();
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

std::string Server::Impl::Serve() {
  if (std::string err = Listen(); !err.empty()) return err;
  {
    std::lock_guard lock(mu);
    if (serving) return "http: Serve called twice";
    serving = true;
  }
  auto guard = asio::make_work_guard(ioc);
  asio::post(ioc, [this] { DoAccept(); });
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < io_threads; ++i) {
    threads.emplace_back([this] {
      while (true) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: I/O thread: %s\n", e.what());
        }
      }
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop_requested; });
  lock.unlock();

  // Shut down: no new connections, idle ones closed, running handlers given the grace time.
  asio::post(ioc, [this] {
    error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
  });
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
  guard.reset();
  pool.Shutdown();
  ioc.stop();
  for (auto& t : threads) t.join();
  lock.lock();
  serving = false;
  cv.notify_all();
  return failure;
}

void Server::Impl::Stop() {
  stopping.store(true);
  std::lock_guard lock(mu);
  stop_requested = true;
  cv.notify_all();
}

// ---------------------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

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
  const auto ps = impl_->pool.GetStats();
  s.active_workers = ps.active;
  s.worker_threads = ps.threads;
  s.requests = impl_->requests.load(std::memory_order_relaxed);
  return s;
}

}  // namespace platform::http
