// Part of server.cpp, included inside its namespace into its one translation unit (Beast and
// Asio are parsed once, there): the listener: the descriptor limit, listening, accepting with
// its back-off when descriptors run out, the registry of open connections and the room it
// keeps below the limit.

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
  acceptor.async_accept(
      asio::make_strand(loop.ioc), [this, &loop](error_code ec, tcp::socket socket) {
        if (stopping.load()) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
              ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of descriptors all the same (what is no connection took the reserve): make
            // room if there is any to make, else say so now and then, pause, go on. Open
            // connections are served meanwhile; the client waits in the backlog.
            if (ec != asio::error::no_memory && MakeRoom(fd_limit) > 0) {
              AcceptAfterRoom(0);
              return;
            }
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
        // Descriptors are handed out lowest first: one this high says that few are left.
        const int fd = socket.native_handle();
        bool wait_for_room = false;
        if (fd >= room_from) {
          const std::size_t closing = MakeRoom(fd);
          if (fd >= refuse_from && closing == 0) {
            const auto now = Clock::now();
            if (now - last_room_report >= std::chrono::seconds(1)) {
              last_room_report = now;
              Report("http: descriptor " + std::to_string(fd) + " of " + std::to_string(fd_limit) +
                     " and no waiting connection to close: new connections are refused");
            }
            error_code ignored;
            socket.close(ignored);
            DoAccept();
            return;
          }
          // Room is on its way: the next accept waits for it, so that the last descriptors stay
          // free for what is no connection (and new ones land low again, where they are seen).
          wait_for_room = fd >= refuse_from;
        }
        error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        socket.set_option(asio::socket_base::keep_alive(true), opt_ec);
        const auto ep = socket.remote_endpoint(opt_ec);
        std::string peer = opt_ec ? std::string("unknown:0") : PeerText(ep);
        auto conn = std::make_shared<Connection>(*this, loop, std::move(socket), std::move(peer));
        Register(conn);
        conn->Start();
        if (wait_for_room) {
          AcceptAfterRoom(0);
        } else {
          DoAccept();
        }
      });
}

void Server::Impl::AcceptAfterRoom(int waited) {
  if (evicting.load() == 0 || waited >= kRoomWaits) {
    DoAccept();
    return;
  }
  retry_timer.expires_after(kRoomWait);
  retry_timer.async_wait([this, waited](error_code) {
    if (!stopping.load()) AcceptAfterRoom(waited + 1);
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

void Server::Impl::SetRoom() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  const std::size_t limit = std::min<rlim_t>(rl.rlim_cur, INT_MAX);
  std::size_t reserve = opts.fd_reserve;
  if (reserve == 0) reserve = std::clamp<std::size_t>(limit / 8, 64, 4096);
  reserve = std::min(reserve, limit / 2);
  fd_limit = static_cast<int>(limit);
  room_from = static_cast<int>(limit - reserve);
  refuse_from = static_cast<int>(limit - reserve / 2);
  room_batch = std::max<std::size_t>(4, reserve / 4);
  // Below the room, what the reserve keeps for the rest again (half of it at most) is left to
  // the connections that ask, beside those handed over.
  const std::size_t room = limit - reserve;
  handover_limit.store(room - std::min(reserve, room / 2));
}

HandOverPlace Server::Impl::ReserveHandOver() {
  const std::size_t limit = handover_limit.load();
  std::size_t held = handed_over->load();
  do {
    if (held >= limit) return nullptr;
  } while (!handed_over->compare_exchange_weak(held, held + 1));
  return HandOverPlace(handed_over.get(), [count = handed_over](const void*) { --*count; });
}

std::size_t Server::Impl::MakeRoom(int fd) {
  const std::size_t flying = evicting.load();
  if (flying >= room_batch) return flying;
  std::vector<std::shared_ptr<Connection>> picked;
  {
    // Each loop's list is oldest first: a pick looks at the loops' fronts only. The lists are
    // locked in the order of the loops, the only place that holds more than one.
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(loops.size());
    std::size_t waiting = 0;
    for (const auto& lp : loops) {
      locks.emplace_back(lp->waiting.mu);
      waiting += lp->waiting.size;
    }
    // The older half at most, so that the newest of them (a client that has just come and is
    // about to ask) stay.
    const std::size_t n = std::min(room_batch - flying, waiting / 2);
    while (picked.size() < n) {
      WaitList* oldest = nullptr;
      for (const auto& lp : loops) {
        const Connection* c = lp->waiting.front;
        if (c != nullptr &&
            (oldest == nullptr || c->WaitingSince() < oldest->front->WaitingSince())) {
          oldest = &lp->waiting;
        }
      }
      if (oldest == nullptr) break;
      Connection* c = oldest->front;
      c->Pick();
      // Null for one whose destructor waits for the lock: it is gone already.
      if (auto alive = c->weak_from_this().lock()) picked.push_back(std::move(alive));
    }
  }
  const auto now = Clock::now();
  if (!picked.empty() && now - last_room_report >= std::chrono::seconds(1)) {
    last_room_report = now;
    Report("http: descriptor " + std::to_string(fd) + " of " + std::to_string(fd_limit) +
           ": closing the " + std::to_string(picked.size()) + " connections that waited longest");
  }
  for (auto& c : picked) {
    evicting.fetch_add(1);
    c->Evict();
  }
  return flying + picked.size();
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
