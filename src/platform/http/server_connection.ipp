// Part of server.cpp, included inside its namespace into its one translation unit (Beast and
// Asio are parsed once, there): one connection's road: reading a head and its body, handing
// the request to the handler on the loop's thread, writing the response, keep-alive and close.

// One client connection. Between requests it lives on its loop as asynchronous operations on
// its strand; while a handler runs, the handler owns it through ConnHandOff.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, Loop& loop, tcp::socket socket, std::string peer)
      : srv_(srv), waiting_(loop.waiting), stream_(std::move(socket)), peer_(std::move(peer)) {
    error_code ec;
    stream_.socket().non_blocking(true, ec);  // the handler's writes poll with a deadline
    fd_ = stream_.socket().native_handle();
  }
  ~Connection() {
    {
      std::lock_guard lock(waiting_.mu);
      if (listed_) waiting_.Remove(this);
    }
    srv_.Unregister(this);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // Closes the connection when no handler runs on it.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->stream_.cancel();
    });
  }

  // The server's tick (plus one) since which the connection has waited for a request's head
  // (idle between requests, new, or reading a head), 0 while it does not. Under the wait
  // list's lock, or on the strand.
  std::uint64_t WaitingSince() const { return waiting_since_; }

  // Takes the connection, the front of its loop's wait list, out of the list to close it.
  // The caller holds the list's lock and then calls Evict.
  void Pick() {
    waiting_.Remove(this);
    picked_ = true;
  }
  // Closes the connection when it still waits for a head, to make room; one that got its
  // head meanwhile is served on. Called by the accept side once per pick.
  void Evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->WaitingSince() != 0) {
        self->stream_.cancel();  // the pending read ends and closes the connection
      } else {
        std::lock_guard lock(self->waiting_.mu);
        self->picked_ = false;
      }
      self->srv_.evicting.fetch_sub(1);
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
  friend struct WaitList;

  // Strand only: the connection begins to wait for a head, at the back of its loop's list
  // (unless it was picked meanwhile: it closes once its eviction reaches it), or stops.
  void BeginWait();
  void EndWait();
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
  WaitList& waiting_;         // its loop's
  beast::tcp_stream stream_;  // its executor is the connection's strand
  asio::steady_timer idle_timer_{stream_.get_executor()};
  bool idle_ = false;  // strand: waiting for the next request's first byte
  // Guarded by waiting_.mu (waiting_since_ is set on the strand only):
  std::uint64_t waiting_since_ = 0;  // see WaitingSince
  bool picked_ = false;              // picked to close, see Evict
  bool listed_ = false;              // in waiting_
  Connection* wait_prev_ = nullptr;
  Connection* wait_next_ = nullptr;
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

  HandOverPlace ReserveHandOver() override { return c_.srv_.ReserveHandOver(); }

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

void WaitList::PushBack(Connection* c) {
  c->wait_prev_ = back;
  c->wait_next_ = nullptr;
  (back != nullptr ? back->wait_next_ : front) = c;
  back = c;
  c->listed_ = true;
  ++size;
}

void WaitList::Remove(Connection* c) {
  (c->wait_prev_ != nullptr ? c->wait_prev_->wait_next_ : front) = c->wait_next_;
  (c->wait_next_ != nullptr ? c->wait_next_->wait_prev_ : back) = c->wait_prev_;
  c->wait_prev_ = c->wait_next_ = nullptr;
  c->listed_ = false;
  --size;
}

void Connection::BeginWait() {
  std::lock_guard lock(waiting_.mu);
  // Read under the lock, so that the list stays in the order of the ticks.
  waiting_since_ = srv_.Tick() + 1;
  if (!picked_) waiting_.PushBack(this);
}

void Connection::EndWait() {
  std::lock_guard lock(waiting_.mu);
  waiting_since_ = 0;
  if (listed_) waiting_.Remove(this);
}

void Connection::DoRead() {
  if (srv_.stopping.load()) {
    Close();
    return;
  }
  if (buf_.size() != 0) {
    ReadHead();  // a pipelined request
    return;
  }
  // Idle: the next request's first bytes are read into a small buffer (a larger one that the
  // last request grew is given back first), so that an idle connection costs little more
  // than its socket. A read, where a wait for readability would do, spares a system call per
  // request: the reactor re-arms the socket for every wait, not for a read.
  if (buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
  idle_ = true;
  BeginWait();
  idle_timer_.expires_after(std::max(srv_.opts.idle_timeout, srv_.opts.read_timeout));
  idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec && self->idle_) self->stream_.socket().cancel();
  });
  stream_.socket().async_read_some(buf_.prepare(kIdleBuffer),
                                   [self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->idle_ = false;
                                     self->idle_timer_.cancel();
                                     if (ec) {
                                       self->EndWait();
                                       self->Close();
                                       return;
                                     }
                                     self->buf_.commit(n);
                                     self->ReadHead();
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
  EndWait();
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
    WireWriter w(handoff, wire, *srv_.opts.clock, req.method == "HEAD", http10, msg.keep_alive());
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
      // After the loop's other ready work: by then a busy client's next request is often
      // there, and the first read takes it at once.
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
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
