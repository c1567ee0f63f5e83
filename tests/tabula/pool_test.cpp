// The pool under load and over time: the open limit holds under concurrent use, idle and
// lifetime limits retire connections, dead sessions are never reused, and waits end with
// their context.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tabula/db_helpers.h"

namespace {

using namespace std::chrono_literals;
using platform::mysql::PoolOptions;
using support::OpenDb;
using tabula_test::SessionId;

class Pool : public support::DbTest {};

TEST_F(Pool, OpenLimitHoldsUnderConcurrentUse) {
  // As many idle slots as open ones: a released connection is never closed, so the session
  // ids show every connection the pool ever opened.
  auto pool = OpenDb(address(), PoolOptions{0ns, 3, 3, 0ns});
  std::mutex mu;
  std::set<unsigned long> sessions;
  std::atomic<bool> done = false;
  std::atomic<int> most_open = 0, most_in_use = 0;
  std::thread monitor([&] {
    while (!done) {
      const auto s = pool->Stats();
      most_open = std::max(most_open.load(), s.open);
      most_in_use = std::max(most_in_use.load(), s.in_use);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        unsigned long id = 0;
        int slept = -1;
        ASSERT_TRUE(pool->QueryRow("SELECT CONNECTION_ID(), SLEEP(0.005)").Scan(id, slept));
        const std::lock_guard lock(mu);
        sessions.insert(id);
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  monitor.join();

  EXPECT_LE(sessions.size(), 3u);
  EXPECT_LE(most_open.load(), 3);
  EXPECT_LE(most_in_use.load(), 3);
  const auto s = pool->Stats();
  EXPECT_GT(s.wait_count, 0);  // 8 workers on 3 connections had to queue
  EXPECT_EQ(s.in_use, 0);
  EXPECT_LE(s.idle, 3);
  EXPECT_EQ(s.open, s.idle);
}

TEST_F(Pool, IdleLimitsAndLifetimeRetireConnections) {
  auto none = OpenDb(address(), PoolOptions{0ns, 0, 0, 0ns});  // keeps nothing idle
  EXPECT_NE(SessionId(*none), SessionId(*none));
  EXPECT_EQ(none->Stats().open, 0);
  EXPECT_EQ(none->Stats().max_idle_closed, 2);

  auto aging = OpenDb(address(), PoolOptions{100ms, 0, 2, 0ns});
  const unsigned long first = SessionId(*aging);
  EXPECT_EQ(SessionId(*aging), first);  // reused while young
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(SessionId(*aging), first);
  EXPECT_GE(aging->Stats().max_lifetime_closed, 1);

  auto idling = OpenDb(address(), PoolOptions{0ns, 0, 2, 100ms});
  SessionId(*idling);
  EXPECT_EQ(idling->Stats().idle, 1);
  std::this_thread::sleep_for(500ms);  // the cleaner closes it without any traffic
  EXPECT_EQ(idling->Stats().idle, 0);
  EXPECT_EQ(idling->Stats().open, 0);
  EXPECT_EQ(idling->Stats().max_idle_time_closed, 1);
}

TEST_F(Pool, DeadSessionsAreNeverReused) {
  auto pool = OpenDb(address(), PoolOptions{0ns, 1, 1, 0ns});
  tabula::Exec(*pool, "CREATE TABLE t (id INT PRIMARY KEY)");
  // Statements are prepared again on the new session.
  const std::string insert = "INSERT INTO t VALUES (?)";
  tabula::Exec(*pool, insert, 1);
  const unsigned long first = SessionId(*pool);
  tabula_test::KillSession(db(), first);
  tabula::Exec(*pool, insert, 2);  // the idle session is seen dead before use
  EXPECT_NE(SessionId(*pool), first);
  EXPECT_EQ(pool->Stats().open, 1);

  // Inside a transaction nothing reconnects behind its back: the statement fails, the
  // transaction is gone, and the pool serves again afterwards.
  EXPECT_THROW(tabula::Begin(*pool,
                             [&](tabula::Tx& tx) {
                               tabula::Exec(tx, insert, 3);
                               tabula_test::KillSession(db(), SessionId(tx));
                               tabula::Exec(tx, insert, 4);
                             }),
               tabula::SqlFailure);
  EXPECT_EQ(db().Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM t"), "1,2");
  tabula::Exec(*pool, insert, 5);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(Pool, WaitsEndWithTheirContext) {
  auto pool = OpenDb(address(), PoolOptions{0ns, 1, 1, 0ns});
  tabula::Begin(*pool, [&](tabula::Tx&) {  // holds the only connection
    try {
      pool->QueryContext(tabula::Context::WithTimeout(50ms), "SELECT 1");
      ADD_FAILURE() << "no failure";
    } catch (const tabula::SqlFailure& f) {
      EXPECT_EQ(f.error().Text(), "context deadline exceeded");
    }
    std::stop_source stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    tabula::Row row = pool->QueryRowContext(tabula::Context{stop.get_token()}, "SELECT 1");
    try {
      row.Scan();
      ADD_FAILURE() << "no failure";
    } catch (const tabula::SqlFailure& f) {
      EXPECT_EQ(f.error().Text(), "context canceled");
    }
  });
  int one = 0;
  EXPECT_TRUE(pool->QueryRowContext(tabula::Context::WithTimeout(5s), "SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);
}

// No wait for a connection lasts beyond the pool's limit, however many wait at once: a caller
// that holds a connection and asks for another fails instead of waiting for ever.
TEST_F(Pool, WaitsEndAtThePoolsLimit) {
  auto pool = OpenDb(address(), PoolOptions{0ns, 2, 2, 0ns, 200ms});
  tabula::Tx first = pool->BeginTx();
  tabula::Tx second = pool->BeginTx();
  std::vector<std::string> failures(6);
  std::vector<std::chrono::steady_clock::duration> waited(failures.size());
  {
    std::vector<std::jthread> waiters;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      waiters.emplace_back([&, i] {
        const auto from = std::chrono::steady_clock::now();
        try {
          pool->Query("SELECT 1");
        } catch (const tabula::SqlFailure& f) {
          failures[i] = f.error().Text();
        }
        waited[i] = std::chrono::steady_clock::now() - from;
      });
    }
  }
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], "sql: no free connection within 200ms (2 open, all in use)");
    EXPECT_GE(waited[i], 200ms);
  }
  // A shorter deadline of the caller's own still ends the wait first.
  try {
    pool->QueryContext(tabula::Context::WithTimeout(20ms), "SELECT 1");
    ADD_FAILURE() << "no failure";
  } catch (const tabula::SqlFailure& f) {
    EXPECT_EQ(f.error().Text(), "context deadline exceeded");
  }
  first.Commit();
  int one = 0;
  EXPECT_TRUE(pool->QueryRow("SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);
  second.Rollback();
}

// A session keeps one connection for its transactions and its session state; a discarded one
// is closed, not reused.
TEST_F(Pool, SessionKeepsItsConnection) {
  auto pool = OpenDb(address(), PoolOptions{0ns, 2, 2, 0ns});
  unsigned long id = 0;
  {
    tabula::Conn session = pool->Session();
    id = SessionId(session);
    tabula::Begin(session, [&](tabula::Tx& tx) { EXPECT_EQ(SessionId(tx), id); });
    EXPECT_EQ(SessionId(session), id);
    EXPECT_EQ(pool->Stats().in_use, 1);
  }
  EXPECT_EQ(SessionId(*pool), id);  // back in the pool
  {
    tabula::Conn session = pool->Session();
    EXPECT_EQ(SessionId(session), id);
    session.Discard();
  }
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_NE(SessionId(*pool), id);
}

}  // namespace
