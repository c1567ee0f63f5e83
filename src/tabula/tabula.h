// The only road from the system to its database.
//
// An `Operator` runs statements: the database handle `DB` (a pool of connections), a session
// `Conn` (one connection kept from the pool) and an open transaction `Tx` are each one. Every
// statement is a server-side prepared statement with bound parameters (never SQL text built from
// values), cached per connection by its text. Operator methods raise `platform::mysql::SqlFailure`
// (a gavel::Failure) without a report; the helpers `Exec`, `Query` and `Prepare` of this namespace
// first write the diagnostic report through gavel::Log ("[tabula] ERR: ...", "[tabula] SQL: ...",
// one
// "[tabula]   ARGn (type): value" line per argument) and then raise the very same failure.
// Rows come back whole as `Rows`, read into `Record`s by FetchRows/FetchRow, or one at a time
// as they arrive through QueryEach (for results that grow with a table); a single-row
// query gives a `Row`, read into variables by Scan. `Begin` runs a body in a transaction that
// commits, or rolls back and raises again; `RetryDeadlocks` runs a transaction again when a
// deadlock rolled it back.
//
// Thread-safety: a DB (and a Stmt prepared on it) is safe for concurrent use from many
// threads without external synchronisation. A Conn, a Tx, their Stmts, Rows and Row belong to
// one thread. A Stmt must not outlive the operator it was prepared on.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gavel/gavel.h"
#include "platform/mysql/connection.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/value.h"
#include "tabula/dsn.h"
#include "tabula/record.h"

namespace tabula {

using platform::mysql::Bytes;
using platform::mysql::Context;
using platform::mysql::SqlFailure;
using platform::mysql::Value;

// What an executed statement reports.
class Result {
 public:
  Result() = default;
  explicit Result(platform::mysql::ExecResult r) : r_(r) {}
  std::int64_t LastInsertId() const { return r_.last_insert_id; }
  std::int64_t RowsAffected() const { return r_.rows_affected; }

 private:
  platform::mysql::ExecResult r_;
};

inline std::int64_t LastInsertId(const Result& r) { return r.LastInsertId(); }
inline std::int64_t RowsAffected(const Result& r) { return r.RowsAffected(); }

// A query's rows, read whole when the query ran. Closed by FetchRows/FetchRow.
class Rows {
 public:
  Rows() = default;
  explicit Rows(platform::mysql::ResultSet set) : set_(std::move(set)) {}
  const std::vector<std::string>& Columns() const { return set_.columns; }
  std::size_t RowCount() const { return set_.RowCount(); }
  // The next row as a Record; nullopt after the last one or once closed.
  std::optional<Record> Next();
  void Close();
  bool Closed() const { return closed_; }

 private:
  platform::mysql::ResultSet set_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// All remaining rows; closes rows. Null rows give an empty list.
Records FetchRows(Rows& rows);
Records FetchRows(Rows* rows);
inline Records FetchRows(Rows&& rows) { return FetchRows(rows); }
// Hands each remaining row to callback until it returns false; closes rows. Null: nothing.
void FetchRow(Rows& rows, const std::function<bool(const Record&)>& callback);
void FetchRow(Rows* rows, const std::function<bool(const Record&)>& callback);
inline void FetchRow(Rows&& rows, const std::function<bool(const Record&)>& callback) {
  FetchRow(rows, callback);
}

// The outcome of a single-row query: its first row, no row, or the failure of the query
// (raised by Scan).
class Row {
 public:
  Row() = default;
  explicit Row(platform::mysql::ResultSet set) : set_(std::move(set)) {}
  explicit Row(std::exception_ptr failure) : failure_(std::move(failure)) {}

  // Reads the row into dests (without dests: one throw-away column, to test existence).
  // Returns false when there is no row (dests untouched). Raises the query's failure, or a
  // failure when the number of dests differs from the columns or a value does not convert
  // (also NULL into a destination that is not a std::optional).
  template <typename... T>
  bool Scan(T&... dests) const;

 private:
  template <typename T>
  void ScanOne(std::size_t i, T& dest) const;
  bool Check(std::size_t ndest) const;
  [[noreturn]] void Fail(std::size_t i, const std::string& why) const;

  platform::mysql::ResultSet set_;
  std::exception_ptr failure_;
};

template <typename... T>
bool Scan(const Row& row, T&... dests) {
  return row.Scan(dests...);
}

class Stmt;

// One row of QueryEach: each column's text, or nullopt for SQL NULL.
using RowCells = std::function<void(std::span<const platform::mysql::Cell>)>;

class Operator {
 public:
  virtual ~Operator() = default;

  template <typename... A>
  Result Exec(std::string_view sql, const A&... args) {
    return ExecContext(Context{}, sql, args...);
  }
  template <typename... A>
  Result ExecContext(const Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return ExecValues(ctx, sql, v);
  }
  Stmt Prepare(std::string_view sql);
  Stmt PrepareContext(const Context& ctx, std::string_view sql);
  template <typename... A>
  Rows Query(std::string_view sql, const A&... args) {
    return QueryContext(Context{}, sql, args...);
  }
  template <typename... A>
  Rows QueryContext(const Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return QueryValues(ctx, sql, v);
  }
  // Never raises: a failure is kept in the Row and raised by its Scan.
  template <typename... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    return QueryRowContext(Context{}, sql, args...);
  }
  template <typename... A>
  Row QueryRowContext(const Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return QueryRowValues(ctx, sql, v);
  }

  // The same with the arguments as a list (for lists built at run time).
  Result ExecValues(const Context& ctx, std::string_view sql, std::span<const Value> args);
  Rows QueryValues(const Context& ctx, std::string_view sql, std::span<const Value> args);
  Row QueryRowValues(const Context& ctx, std::string_view sql, std::span<const Value> args);
  // Hands each row's cells (in the order of the columns) to row as it comes from the server,
  // keeping none of the rows: for results that grow with a table, such as a node's ids.
  // row must not run statements on this operator (its connection is still reading); what it
  // raises ends the query and passes on.
  void QueryEachValues(const Context& ctx, std::string_view sql, std::span<const Value> args,
                       const RowCells& row);

 protected:
  // The connection a statement runs on: a pool lease, or the transaction's own connection.
  virtual platform::mysql::Lease Borrow(const Context& ctx) = 0;
};

// A statement prepared through an operator; runs on whichever connection the operator lends
// (prepared there on first use). Raises as the Operator methods do, without a report.
class Stmt {
 public:
  Stmt(Operator* op, std::string sql) : op_(op), sql_(std::move(sql)) {}
  const std::string& Sql() const { return sql_; }

  template <typename... A>
  Result Exec(const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return op_->ExecValues(Context{}, sql_, v);
  }
  template <typename... A>
  Rows Query(const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return op_->QueryValues(Context{}, sql_, v);
  }
  template <typename... A>
  Row QueryRow(const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return op_->QueryRowValues(Context{}, sql_, v);
  }
  // Statements stay prepared in their connections' caches; closing only ends this handle.
  void Close() { op_ = nullptr; }

 private:
  Operator* op_;
  std::string sql_;
};

class Tx;
class Conn;

// The database handle: a pool of connections.
class DB final : public Operator {
 public:
  DB(platform::mysql::Options options, platform::mysql::PoolOptions limits = {})
      : pool_(std::move(options), limits) {}

  void SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_.SetConnMaxLifetime(d); }
  void SetMaxOpenConns(int n) { pool_.SetMaxOpenConns(n); }
  void SetMaxIdleConns(int n) { pool_.SetMaxIdleConns(n); }
  void SetConnMaxIdleTime(std::chrono::nanoseconds d) { pool_.SetConnMaxIdleTime(d); }
  platform::mysql::PoolStats Stats() const { return pool_.Stats(); }

  // Starts a transaction on a connection of its own. Raises SqlFailure.
  Tx BeginTx(const Context& ctx = {});
  // One connection of the pool for a run of statements and transactions. Raises SqlFailure.
  Conn Session(const Context& ctx = {});

 protected:
  platform::mysql::Lease Borrow(const Context& ctx) override { return pool_.Acquire(ctx); }

 private:
  platform::mysql::Pool pool_;
};

// One connection kept from the pool until the Conn ends: for what lives in a session rather
// than in a transaction (a named lock taken with GET_LOCK must be released on the session
// that took it, after its transaction has ended). Belongs to one thread; its transactions
// must end before it does.
class Conn final : public Operator {
 public:
  explicit Conn(platform::mysql::Lease lease) : lease_(std::move(lease)) {}
  Conn(Conn&&) = default;

  // Starts a transaction on this connection. Raises SqlFailure.
  Tx BeginTx();
  // Closes the connection instead of returning it to the pool: what the session holds (a
  // named lock that could not be released) ends with it.
  void Discard() { lease_->MarkBroken(); }

 protected:
  platform::mysql::Lease Borrow(const Context&) override {
    return platform::mysql::Lease::Borrowed(&*lease_);
  }

 private:
  platform::mysql::Lease lease_;
};

// An open transaction; holds its connection until Commit or Rollback (a Tx that ends open
// rolls back).
class Tx final : public Operator {
 public:
  explicit Tx(platform::mysql::Lease lease) : lease_(std::move(lease)) {}
  Tx(Tx&&) = default;
  ~Tx() override;

  // Raise SqlFailure; afterwards every statement raises.
  void Commit();
  void Rollback();

 protected:
  platform::mysql::Lease Borrow(const Context& ctx) override;

 private:
  platform::mysql::Lease lease_;
  bool done_ = false;
};

// Opens the pool that dsn describes (connections open lazily, at the first statement) and
// applies its Ctrl. Returns the error of String, or for a driver or parameter this build
// cannot serve. Recognised parameters: loc ("Local" or "UTC"), parseTime, timeout,
// readTimeout, writeTimeout (durations such as "5s"), charset (must name utf8mb4).
std::pair<std::unique_ptr<DB>, gavel::Error> Connect(const DSN& dsn);

// Reporting forms: on failure they log the diagnostic report and raise the same failure.
Result ExecValues(Operator& op, std::string_view sql, std::span<const Value> args);
Rows QueryValues(Operator& op, std::string_view sql, std::span<const Value> args);
template <typename... A>
Result Exec(Operator& op, std::string_view sql, const A&... args) {
  const std::array<Value, sizeof...(A)> v{Value(args)...};
  return ExecValues(op, sql, v);
}
template <typename... A>
Rows Query(Operator& op, std::string_view sql, const A&... args) {
  const std::array<Value, sizeof...(A)> v{Value(args)...};
  return QueryValues(op, sql, v);
}
void QueryEachValues(Operator& op, std::string_view sql, std::span<const Value> args,
                     const RowCells& row);
// QueryEachValues with sql's arguments after row.
template <typename... A>
void QueryEach(Operator& op, std::string_view sql, const RowCells& row, const A&... args) {
  const std::array<Value, sizeof...(A)> v{Value(args)...};
  QueryEachValues(op, sql, v, row);
}
Stmt Prepare(Operator& op, std::string_view sql);

// Hands ids to run in turn, at most `most` at a time and no more than a statement's
// placeholders: marks is "(?,?,...)" with one placeholder per id of args. The counts are
// powers of two (cutPowers of tabula/multirow.h), so that few statement texts come up in a
// connection's cache. What run raises passes on and ends the run.
void ForIds(std::span<const std::int64_t> ids, std::size_t most,
            const std::function<void(std::string_view marks, std::span<const Value> args)>& run);
// Runs head + marks + tail for ids in statements of up to 8192 ids, such as
// ExecIn(tx, "DELETE FROM t WHERE id IN ", ids). Returns the rows affected by all of them;
// reports and raises as Exec does, and the statements before a failure stay run.
std::int64_t ExecIn(Operator& op, std::string_view head, std::span<const std::int64_t> ids,
                    std::string_view tail = "");

namespace detail {
template <typename Body>
auto RunTx(Tx tx, Body&& body, const std::function<void()>& after_commit)
    -> std::invoke_result_t<Body&, Tx&> {
  // Runs the body; a failure rolls back (a failed rollback is dropped) and passes on.
  auto run = [&]() -> decltype(auto) {
    try {
      return body(tx);
    } catch (...) {
      try {
        tx.Rollback();
      } catch (...) {
      }
      throw;
    }
  };
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, Tx&>>) {
    run();
    tx.Commit();
    if (after_commit) after_commit();
  } else {
    auto result = run();
    tx.Commit();
    if (after_commit) after_commit();
    return result;
  }
}
}  // namespace detail

// Runs body(tx) in a transaction: when body raises, rolls back (a rollback failure is
// ignored) and raises the same failure again; otherwise commits (a failed commit raises and
// after_commit does not run) and then calls after_commit when given. Starting the transaction
// raises on failure. Returns what body returns.
template <typename Body>
auto Begin(DB& db, Body&& body, const std::function<void()>& after_commit = {})
    -> std::invoke_result_t<Body&, Tx&> {
  return detail::RunTx(db.BeginTx(), std::forward<Body>(body), after_commit);
}
// The same on the connection of a session.
template <typename Body>
auto Begin(Conn& conn, Body&& body, const std::function<void()>& after_commit = {})
    -> std::invoke_result_t<Body&, Tx&> {
  return detail::RunTx(conn.BeginTx(), std::forward<Body>(body), after_commit);
}

// The same in a read-committed transaction on a connection of its own: each read sees what
// is committed when it runs, and the locking reads, updates and deletes lock the rows they
// take and no gaps beside them. The level holds for this transaction only.
template <typename Body>
auto BeginReadCommitted(DB& db, Body&& body, const std::function<void()>& after_commit = {})
    -> std::invoke_result_t<Body&, Tx&> {
  Conn session = db.Session();
  Exec(session, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  Tx tx = [&] {
    try {
      return session.BeginTx();
    } catch (...) {
      // The level would otherwise pass to the connection's next transaction.
      session.Discard();
      throw;
    }
  }();
  return detail::RunTx(std::move(tx), std::forward<Body>(body), after_commit);
}

namespace detail {
// After a run of a transaction that failed: false when failure is no deadlock or attempt
// (counted from 1) was the last; otherwise pauses for a random while that grows with attempt
// and returns true.
bool PauseAfterDeadlock(const SqlFailure& failure, int attempt);
}  // namespace detail

// The runs of a transaction that a deadlock may roll back.
inline constexpr int kDeadlockAttempts = 8;  // pauses of at most 10, 20, 40, ... 640 ms

// Calls attempt (which begins and finishes a transaction of its own) again while the
// database rolls it back as the victim of a deadlock (ER_LOCK_DEADLOCK), after a short random
// pause, so that a burst of callers does not meet in the same lock cycle again; at most
// kDeadlockAttempts calls, after which the last deadlock is raised. Any other failure passes
// on at once. attempt must start from the same state each time; it holds no connection
// during a pause. Returns what attempt returns.
template <typename F>
auto RetryDeadlocks(F&& attempt) -> std::invoke_result_t<F&> {
  for (int n = 1;; ++n) {
    try {
      return attempt();
    } catch (const SqlFailure& failure) {
      if (!detail::PauseAfterDeadlock(failure, n)) throw;
    }
  }
}

// ---- Named locks ----

// A GET_LOCK lock of this database: a server's lock names are shared by all its schemas, so
// the lock is name, ".", then the database's name (cut to 64 characters). It lives in the
// session rather than in a transaction, so that it can be held until a commit has made what
// it guards visible. TakeNamedLock raises when another session holds the lock for `seconds`;
// a take that raised holds nothing to release (a broken connection closes with its locks).
void TakeNamedLock(Operator& on, std::string_view name, int seconds);
// Releases on the session that took the lock; a session that cannot say it did is closed,
// which ends the lock with it.
void ReleaseNamedLock(Conn& session, std::string_view name) noexcept;

// ---- Scan ----

namespace detail {
// Converts one column text into dest; false when it does not convert. why says what failed.
bool Convert(const std::string& text, std::string& dest, std::string& why);
bool Convert(const std::string& text, std::vector<unsigned char>& dest, std::string& why);
bool Convert(const std::string& text, Bytes& dest, std::string& why);
bool Convert(const std::string& text, bool& dest, std::string& why);
bool Convert(const std::string& text, TimePoint& dest, std::string& why);
bool ConvertSigned(const std::string& text, long long lo, long long hi, long long& out,
                   std::string& why);
bool ConvertUnsigned(const std::string& text, unsigned long long hi, unsigned long long& out,
                     std::string& why);
bool ConvertFloat(const std::string& text, double& out, std::string& why);

template <typename T>
bool ConvertAny(const std::string& text, T& dest, std::string& why) {
  if constexpr (std::is_same_v<T, bool>) {
    return Convert(text, dest, why);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    long long v;
    if (!ConvertSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v,
                       why)) {
      return false;
    }
    dest = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long v;
    if (!ConvertUnsigned(text, std::numeric_limits<T>::max(), v, why)) return false;
    dest = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v;
    if (!ConvertFloat(text, v, why)) return false;
    dest = static_cast<T>(v);
    return true;
  } else {
    return Convert(text, dest, why);
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename... T>
bool Row::Scan(T&... dests) const {
  if (!Check(sizeof...(T) == 0 ? 1 : sizeof...(T))) return false;
  std::size_t i = 0;
  (ScanOne(i++, dests), ...);
  return true;
}

template <typename T>
void Row::ScanOne(std::size_t i, T& dest) const {
  const platform::mysql::Cell& cell = set_.cells[i];
  std::string why;
  if constexpr (detail::IsOptional<T>::value) {
    if (!cell) {
      dest.reset();
      return;
    }
    typename T::value_type v{};
    if (!detail::ConvertAny(*cell, v, why)) Fail(i, why);
    dest = std::move(v);
  } else {
    if (!cell) Fail(i, "converting NULL is unsupported");
    if (!detail::ConvertAny(*cell, dest, why)) Fail(i, why);
  }
}

}  // namespace tabula
