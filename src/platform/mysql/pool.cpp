/*
 * Hands out connections under leases, takes them back and closes those past the limits. Acquire
 * picks the most recently returned idle connection, opens a new one, or waits on cv_; the end of
 * the lease leads to Pool::Release, which keeps the connection idle or drops it and wakes a
 * waiter. The idle list, limits and counters share mu_, and methods ending in Locked need it held.
 * Connections to be closed are collected in a local trash vector, so that closing them does not
 * hold up other threads.
 */
#include "platform/mysql/pool.h"

#include <algorithm>

#include "platform/task/thread_name.h"

namespace platform::mysql {

using Clock = std::chrono::steady_clock;

// Gives back the connection already held before taking over o's. conn_ stays valid because moving
// owned_ does not move the connection itself.
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    owned_ = std::move(o.owned_);
    conn_ = o.conn_;
    o.pool_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { Release(); }

// A borrowed lease has neither pool_ nor owned_, so its connection stays with its owner. Clearing
// both pointers makes a second call do nothing.
void Lease::Release() {
  if (pool_ && owned_) pool_->Release(std::move(owned_));
  pool_ = nullptr;
  conn_ = nullptr;
}

Pool::Pool(Options options, PoolOptions limits) : options_(std::move(options)) {
  const std::lock_guard lock(mu_);
  limits_ = limits;
  if (limits_.max_open > 0 && limits_.max_idle > limits_.max_open) {
    limits_.max_idle = limits_.max_open;
  }
  stats_.max_open = std::max(0, limits_.max_open);
  StartCleanerLocked();
}

Pool::~Pool() {
  std::vector<Idle> idle;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  cleaner_.request_stop();
  cv_.notify_all();
  // Joined without mu_, since Clean must take it again before it can end.
  if (cleaner_.joinable()) cleaner_.join();
}

bool Pool::ExpiredLocked(const Connection& c, Clock::time_point now) const {
  return limits_.lifetime.count() > 0 && now - c.created() >= limits_.lifetime;
}

void Pool::PruneLocked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& trash) {
  const std::size_t keep = static_cast<std::size_t>(std::max(0, limits_.max_idle));
  while (idle_.size() > keep) {  // the oldest go first
    trash.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    ++stats_.max_idle_closed;
  }
  // The lifetime is tested first, so a connection past both limits is counted once, under
  // max_lifetime_closed.
  std::erase_if(idle_, [&](Idle& i) {
    if (ExpiredLocked(*i.conn, now)) {
      ++stats_.max_lifetime_closed;
    } else if (limits_.idle_time.count() > 0 && now - i.since >= limits_.idle_time) {
      ++stats_.max_idle_time_closed;
    } else {
      return false;
    }
    trash.push_back(std::move(i.conn));
    return true;
  });
  const int closed = static_cast<int>(trash.size());
  if (closed > 0) {
    // Idle connections count as open, so closing them frees slots that waiters may fill.
    stats_.open -= closed;
    cv_.notify_all();
  }
}

Lease Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Connection>> trash;  // closed after the lock is gone
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) throw SqlFailure("sql: database is closed");
    PruneLocked(Clock::now(), trash);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back().conn);  // the freshest
      idle_.pop_back();
      // Counted as in use before the lock goes, and still as open, so no other caller takes its
      // slot while the socket is looked at.
      ++stats_.in_use;
      lock.unlock();
      trash.clear();
      if (c->Alive()) return Lease(this, std::move(c));
      c.reset();  // the server has closed it: never reuse
      lock.lock();
      --stats_.in_use;
      --stats_.open;
      continue;
    }
    if (limits_.max_open <= 0 || stats_.open < limits_.max_open) {
      // The slot is reserved before unlocking; otherwise callers connecting at the same time could
      // together pass max_open. A failed open gives it back and wakes one waiter.
      ++stats_.open;
      ++stats_.in_use;
      lock.unlock();
      trash.clear();
      try {
        return Lease(this, Connection::Open(options_));
      } catch (...) {
        lock.lock();
        --stats_.open;
        --stats_.in_use;
        cv_.notify_one();
        throw;
      }
    }
    // An acquisition that loses the race after waking waits again, but is counted once.
    if (!waited) {
      waited = true;
      ++stats_.wait_count;
    }
    const bool ready = cv_.wait_until(lock, ctx.stop, ctx.deadline, [&] {
      return closed_ || !idle_.empty() || limits_.max_open <= 0 || stats_.open < limits_.max_open;
    });
    // False means the stop or the deadline came while nothing was free; a closed pool makes the
    // predicate true and is reported at the top of the loop.
    if (!ready) {
      throw SqlFailure(ctx.stop.stop_requested() ? "context canceled"
                                                 : "context deadline exceeded");
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> c) {
  // Declared before the lock and so destroyed after it: the connections close once mu_ is free.
  std::vector<std::unique_ptr<Connection>> trash;
  const std::lock_guard lock(mu_);
  --stats_.in_use;
  const auto now = Clock::now();
  if (closed_ || c->broken()) {
    --stats_.open;
    trash.push_back(std::move(c));
  } else if (ExpiredLocked(*c, now)) {
    --stats_.open;
    ++stats_.max_lifetime_closed;
    trash.push_back(std::move(c));
  } else if (static_cast<int>(idle_.size()) >= limits_.max_idle) {
    --stats_.open;
    ++stats_.max_idle_closed;
    trash.push_back(std::move(c));
  } else {
    idle_.push_back(Idle{std::move(c), now});
  }
  cv_.notify_one();
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Connection>> trash;
  const std::lock_guard lock(mu_);
  limits_.lifetime = d;
  PruneLocked(Clock::now(), trash);
  StartCleanerLocked();
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Connection>> trash;
  const std::lock_guard lock(mu_);
  limits_.max_open = n;
  stats_.max_open = std::max(0, n);
  if (n > 0 && limits_.max_idle > n) limits_.max_idle = n;
  PruneLocked(Clock::now(), trash);
  cv_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Connection>> trash;
  const std::lock_guard lock(mu_);
  if (n <= 0) n = 0;
  if (limits_.max_open > 0 && n > limits_.max_open) n = limits_.max_open;
  limits_.max_idle = n;
  PruneLocked(Clock::now(), trash);
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Connection>> trash;
  const std::lock_guard lock(mu_);
  limits_.idle_time = d;
  PruneLocked(Clock::now(), trash);
  StartCleanerLocked();
}

PoolStats Pool::Stats() const {
  const std::lock_guard lock(mu_);
  PoolStats s = stats_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

void Pool::StartCleanerLocked() {
  cleaner_cv_.notify_all();  // a running cleaner picks up the new period
  // One cleaner serves the pool until its end; it runs on even when both limits are later cleared.
  if (cleaner_.joinable()) return;
  if (limits_.lifetime.count() <= 0 && limits_.idle_time.count() <= 0) return;
  cleaner_ = std::jthread([this](std::stop_token stop) { Clean(stop); });
}

void Pool::Clean(std::stop_token stop) {
  using namespace std::chrono;
  NameThisThread("db-pool-clean");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !closed_) {
    // Half the shorter limit, held between 5 ms and 1 s: 600 ms gives 300 ms, 4 ms gives 5 ms, ten
    // minutes gives 1 s.
    nanoseconds period = 1s;
    for (const nanoseconds d : {limits_.lifetime, limits_.idle_time}) {
      if (d.count() > 0) period = std::min(period, d / 2);
    }
    period = std::max<nanoseconds>(period, 5ms);
    // The predicate is never true, so the wait lasts the whole period unless a stop is requested;
    // limits changed meanwhile count from the next round.
    cleaner_cv_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested() || closed_) break;
    std::vector<std::unique_ptr<Connection>> trash;
    PruneLocked(Clock::now(), trash);
    if (!trash.empty()) {
      lock.unlock();
      trash.clear();
      lock.lock();
    }
  }
}

}  // namespace platform::mysql
