// Part of server.cpp, included inside its namespace into its one translation unit (Beast and
// Asio are parsed once, there): the listener: the descriptor limit, listening, accepting with
// its back-off when descriptors run out, and the registry of open connections.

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
