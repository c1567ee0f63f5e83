// Part of server.cpp, included inside its namespace into its one translation unit (Beast and
// Asio are parsed once, there): the I/O loops: their threads, and the monitor that adds threads
// to a loop stuck in handlers and retires spare ones.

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
