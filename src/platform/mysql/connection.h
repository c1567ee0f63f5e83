// One client connection to a MySQL-protocol server over MariaDB Connector/C.
//
// Every connection speaks utf8mb4 over TCP with automatic reconnect off, so a lost server is
// seen as a failure, never as a silent new session that forgot a transaction. Every statement
// is a server-side prepared statement with bound parameters, prepared once per connection and
// cached by its SQL text; results are read whole into a `ResultSet` of texts (date-time
// columns as RFC 3339 texts) before the call returns, so the connection is free again for the
// next statement. A failure raises `SqlFailure`; one that leaves the connection unusable marks
// it broken, and a broken connection must be dropped (the pool does).
//
// A Connection belongs to one thread at a time; distinct connections are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gavel/gavel.h"
#include "platform/mysql/value.h"

struct st_mysql;

namespace platform::mysql {

// How to reach and talk to the server.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool parse_time = true;  // date-time columns as RFC 3339 texts; else the server's own text
  bool utc = false;        // read date-times as UTC instead of the local zone
  // Zero: the client's default (no limit for reads and writes). Whole seconds, at least 1.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
};

// A failed statement or connection: "Error <number> (<sqlstate>): <message>" for failures the
// client or the server report, the plain message for the library's own.
class SqlFailure : public gavel::Failure {
 public:
  SqlFailure(unsigned number, std::string sqlstate, std::string_view message);
  explicit SqlFailure(std::string message);
  unsigned number() const { return number_; }  // 0 for the library's own failures
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  unsigned number_ = 0;
  std::string sqlstate_;
};

// One column value: its text, or nullopt for SQL NULL.
using Cell = std::optional<std::string>;

// A statement's rows, read whole; row-major cells.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Cell> cells;
  std::size_t RowCount() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Connection {
 public:
  // Connects. Raises SqlFailure when the server cannot be reached or refuses.
  static std::unique_ptr<Connection> Open(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs sql with args bound to its placeholders; rows it returns are discarded.
  ExecResult Exec(std::string_view sql, std::span<const Value> args);
  // Runs sql and reads at most max_rows of its rows (the rest are discarded).
  ResultSet Query(std::string_view sql, std::span<const Value> args,
                  std::size_t max_rows = SIZE_MAX);
  // Runs sql and hands each row's cells, in the order of the columns, to row as the row comes
  // from the server, keeping none: for results that grow with a table. row must not use this
  // connection. What row raises ends the query (the rest of the result is discarded) and
  // passes on.
  void QueryEach(std::string_view sql, std::span<const Value> args,
                 const std::function<void(std::span<const Cell>)>& row);
  // Prepares sql into the cache (raises as the server refuses it).
  void Prepare(std::string_view sql);

  // Transaction control (fixed statements of the text protocol). Raise SqlFailure.
  void Begin();
  void Commit();
  void Rollback();

  // False when the server has closed its end (a non-blocking look at the socket).
  bool Alive() const;
  // True after a failure that leaves the connection unusable.
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // The server's id of this session (CONNECTION_ID()).
  unsigned long Id() const;
  std::chrono::steady_clock::time_point created() const { return created_; }
  std::size_t CachedStatements() const { return cache_.size(); }

  // The most statements kept prepared on one connection; the least recently used goes first.
  static constexpr std::size_t kStatementCacheSize = 256;

 private:
  struct Statement;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::unique_ptr<Statement> stmt;
    std::uint64_t used = 0;
  };

  Connection(st_mysql* handle, const Options& options);
  Statement& Get(std::string_view sql);
  // Binds args and executes; the statement then holds its result (if any).
  void Execute(Statement& s, std::string_view sql, std::span<const Value> args);
  // Reads up to max_rows rows, each handed to row; the column names go to columns.
  void ReadRows(Statement& s, std::vector<std::string>& columns, std::size_t max_rows,
                const std::function<void(std::vector<Cell>&)>& row);
  void Finish(Statement& s);
  [[noreturn]] void RaiseConnection();
  [[noreturn]] void RaiseStatement(Statement& s);
  void Simple(std::string_view sql);

  st_mysql* handle_;
  bool parse_time_;
  bool utc_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point created_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> cache_;
  std::uint64_t tick_ = 0;
};

}  // namespace platform::mysql
