// A pool of connections to one server.
//
// Connections open lazily, on demand, up to a limit of open connections; callers beyond the
// limit wait until one comes back, at most for the pool's wait limit (and their `Context`): a
// caller that holds a connection and asks for another could otherwise wait for ever on a
// pool that its peers hold the same way. A returned connection is kept
// idle for reuse up to a limit of idle connections; a connection is closed once it has lived
// longer than the lifetime or has stayed idle longer than the idle time (checked when
// connections are taken and returned, and by a cleaner thread while either limit is set). A
// connection that comes back broken is dropped; an idle one is looked at before it is reused,
// and dropped when the server has closed it, so statements never run on a dead session.
//
// The pool is safe for concurrent use from many threads without external synchronisation.
// Every `Lease` must end before the pool is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/mysql/connection.h"

namespace platform::mysql {

// Cancellation of a wait for a connection: a stop request or a deadline, whichever comes
// first. The default never cancels.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return Context{{}, std::chrono::steady_clock::now() + d};
  }
};

// Limits; zero or negative durations mean no limit, max_open <= 0 means no limit, and
// max_idle <= 0 keeps no idle connection.
struct PoolOptions {
  std::chrono::nanoseconds lifetime{0};
  int max_open = 0;
  int max_idle = 2;
  std::chrono::nanoseconds idle_time{0};
  // Longest wait for a free connection; zero or negative: the caller's Context alone.
  std::chrono::nanoseconds max_wait = std::chrono::seconds(10);
};

struct PoolStats {
  int max_open = 0;
  int open = 0;  // in use and idle
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;  // acquisitions that had to wait
  std::int64_t max_idle_closed = 0;
  std::int64_t max_idle_time_closed = 0;
  std::int64_t max_lifetime_closed = 0;
};

class Pool;

// The use of one connection: from the pool (returned when the lease ends) or borrowed from
// an owner that keeps it (a transaction). Move-only; belongs to one thread.
class Lease {
 public:
  Lease() = default;
  static Lease Borrowed(Connection* c) {
    Lease l;
    l.conn_ = c;
    return l;
  }
  Lease(Lease&& o) noexcept : pool_(o.pool_), owned_(std::move(o.owned_)), conn_(o.conn_) {
    o.pool_ = nullptr;
    o.conn_ = nullptr;
  }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> c)
      : pool_(pool), owned_(std::move(c)), conn_(owned_.get()) {}
  void Release();

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> owned_;
  Connection* conn_ = nullptr;
};

class Pool {
 public:
  explicit Pool(Options options, PoolOptions limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection: an idle one that is still good, else a new one while below the limit, else
  // the next one returned. Raises SqlFailure when a connection cannot be opened, "context
  // canceled" / "context deadline exceeded" when ctx ends the wait, and "sql: no free
  // connection within <max_wait> (<n> open, all in use)" when the pool's wait limit does.
  Lease Acquire(const Context& ctx = {});

  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  // Also lowers the idle limit to n when it is above n.
  void SetMaxOpenConns(int n);
  // n <= 0: keep no idle connections; above the open limit: the open limit.
  void SetMaxIdleConns(int n);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);

  PoolStats Stats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  void Release(std::unique_ptr<Connection> c);
  // Moves the idle connections beyond the limits into trash. Caller holds mu_.
  void PruneLocked(std::chrono::steady_clock::time_point now,
                   std::vector<std::unique_ptr<Connection>>& trash);
  bool ExpiredLocked(const Connection& c, std::chrono::steady_clock::time_point now) const;
  void StartCleanerLocked();
  void Clean(std::stop_token stop);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a connection came back or a slot opened
  std::condition_variable_any cleaner_cv_;
  PoolOptions limits_;
  std::vector<Idle> idle_;  // oldest first
  PoolStats stats_;
  bool closed_ = false;
  std::jthread cleaner_;
};

}  // namespace platform::mysql
