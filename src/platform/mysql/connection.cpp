/*
 * Runs SQL on one MySQL session. Exec, Query and QueryEach take a prepared statement from Get,
 * which caches them, bind and run it with Execute, and end with Finish, which clears what is left
 * of the results so that the next command can be sent; the two queries read their rows with
 * ReadRows in between. Begin, Commit and Rollback send plain text through Simple. Failures are
 * thrown as SqlFailure, and those that make the session unusable also set broken_, after which Get
 * and Simple refuse to work and Alive returns false.
 */
#include "platform/mysql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

namespace platform::mysql {

namespace {

struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResClose {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Failures after which the session cannot be trusted: client-side errors (lost server,
// commands out of sync, ...) and the server's "you are gone" answers.
bool BreaksConnection(unsigned n) {
  // Other numbers, such as a duplicate key or a syntax error, concern one statement and leave the
  // session usable.
  return (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) || (n >= CER_MIN_ERROR && n < 6000) ||
         n == ER_SERVER_SHUTDOWN || n == 1927 /* connection killed */ ||
         n == 3169 /* session was killed */ || n == 4031 /* idle disconnect */;
}

// TIME and YEAR columns are not listed, so ReadRows returns them as plain text.
bool Temporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

// The library takes whole seconds, so this rounds up: 1500 ms gives 2499 / 1000 = 2, and 1 ms
// gives 1 rather than 0.
unsigned Seconds(std::chrono::milliseconds d) {
  return static_cast<unsigned>(std::max<long long>(1, (d.count() + 999) / 1000));
}

}  // namespace

// The base class is built before the members, so its text still reads sqlstate before that is
// moved into sqlstate_.
SqlFailure::SqlFailure(unsigned number, std::string sqlstate, std::string_view message)
    : gavel::Failure(gavel::Error("Error " + std::to_string(number) + " (" + sqlstate +
                                  "): " + std::string(message))),
      number_(number),
      sqlstate_(std::move(sqlstate)) {}

SqlFailure::SqlFailure(std::string message) : gavel::Failure(gavel::Error(std::move(message))) {}

// A prepared statement with the bind buffers of its parameters and result columns, reused
// across executions.
struct Connection::Statement {
  std::unique_ptr<MYSQL_STMT, StmtClose> stmt;
  unsigned param_count = 0;
  // These hold raw pointers into scratch, flags and the caller's values, so they are valid only
  // during the Execute call that filled them.
  std::vector<MYSQL_BIND> params;
  std::vector<std::string> scratch;  // parameter texts that need a home while bound
  std::vector<signed char> flags;    // bool parameters as TINYINT
  // Result binding, one slot per column.
  std::vector<MYSQL_BIND> cols;
  // The entries of cols point into this vector and the ones below; when a buffer is resized, its
  // column must be bound again.
  std::vector<std::string> buffers;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
  // 1 where the column is received in times, 0 where it is received as text in buffers.
  std::vector<char> temporal;
};

std::unique_ptr<Connection> Connection::Open(const Options& o) {
  static std::once_flag once;
  // The library's setup is not thread-safe, so it must run once before connections are opened in
  // parallel.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) throw SqlFailure(CR_OUT_OF_MEMORY, "HY000", "out of memory");
  // From here the Connection owns the handle, so a throw further down closes it.
  std::unique_ptr<Connection> c(new Connection(m, o));
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const my_bool off = 0;
  // A silent reconnect would lose the open transaction and the prepared statements, while the
  // cache would still hold them.
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  const unsigned tcp = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the socket file
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  // A limit of zero or less leaves the library's default in place.
  if (o.connect_timeout.count() > 0) {
    const unsigned s = Seconds(o.connect_timeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (o.read_timeout.count() > 0) {
    const unsigned s = Seconds(o.read_timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (o.write_timeout.count() > 0) {
    const unsigned s = Seconds(o.write_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                          o.port, nullptr, 0)) {
    c->RaiseConnection();
  }
  return c;
}

Connection::Connection(MYSQL* handle, const Options& o)
    : handle_(handle),
      parse_time_(o.parse_time),
      utc_(o.utc),
      created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  cache_.clear();  // statements first: closing one talks to the server
  mysql_close(handle_);
}

void Connection::RaiseConnection() {
  const unsigned n = mysql_errno(handle_);
  if (BreaksConnection(n)) broken_ = true;
  throw SqlFailure(n, mysql_sqlstate(handle_), mysql_error(handle_));
}

// Always throws. The statement may be destroyed on the way, so a caller that catches the failure
// must not use s again.
void Connection::RaiseStatement(Statement& s) {
  const unsigned n = mysql_stmt_errno(s.stmt.get());
  // A row fetch that the server ends with an error (a deadlock found while a locking read
  // streams its rows) leaves it on the connection, not on the statement.
  const bool onConnection = n == 0 && mysql_errno(handle_) != 0;
  // Built before the cache is searched, because erasing the entry frees the statement that holds
  // the error text.
  SqlFailure failure =
      onConnection
          ? SqlFailure(mysql_errno(handle_), mysql_sqlstate(handle_), mysql_error(handle_))
          : SqlFailure(n, mysql_stmt_sqlstate(s.stmt.get()), mysql_stmt_error(s.stmt.get()));
  if (BreaksConnection(failure.number())) broken_ = true;
  // Never keep a statement in an unknown state; preparing again is cheap.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.stmt.get() == &s) {
      cache_.erase(it);
      break;
    }
  }
  throw failure;
}

// Returns the cached statement for this exact text, or prepares one. The reference lasts until the
// entry is evicted by a later Get or dropped by RaiseStatement.
Connection::Statement& Connection::Get(std::string_view sql) {
  if (broken_) throw SqlFailure(CR_SERVER_LOST, "HY000", "connection is broken");
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second.used = ++tick_;
    return *it->second.stmt;
  }
  // Room is made before preparing, so the cache never exceeds its limit. The entry with the
  // smallest tick is the one unused for longest.
  if (cache_.size() >= kStatementCacheSize) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    cache_.erase(oldest);
  }
  auto s = std::make_unique<Statement>();
  s->stmt.reset(mysql_stmt_init(handle_));
  if (!s->stmt) RaiseConnection();
  if (mysql_stmt_prepare(s->stmt.get(), sql.data(), sql.size()) != 0) {
    // RaiseStatement is not needed here: the statement is not in the cache yet, and s frees it
    // when the exception leaves.
    const unsigned n = mysql_stmt_errno(s->stmt.get());
    if (BreaksConnection(n)) broken_ = true;
    throw SqlFailure(n, mysql_stmt_sqlstate(s->stmt.get()), mysql_stmt_error(s->stmt.get()));
  }
  s->param_count = mysql_stmt_param_count(s->stmt.get());
  // The Statement lives on the heap, so this reference stays valid when its owner moves into the
  // map.
  Statement& ref = *s;
  cache_.emplace(std::string(sql), Entry{std::move(s), ++tick_});
  return ref;
}

// Only fills the cache: a syntax error shows up here, and the first run of the same text skips the
// preparation.
void Connection::Prepare(std::string_view sql) { Get(sql); }

void Connection::Execute(Statement& s, std::string_view sql, std::span<const Value> args) {
  (void)sql;
  // Binding takes an array without a length and reads param_count entries from it, so a shorter
  // one would be read past its end. Nothing has been sent yet, so statement and session stay
  // usable.
  if (args.size() != s.param_count) {
    throw SqlFailure("sql: expected " + std::to_string(s.param_count) + " arguments, got " +
                     std::to_string(args.size()));
  }
  const std::size_t n = args.size();
  // Sized in full before the loop, because the bindings keep addresses of elements that a growing
  // vector would move.
  s.params.assign(n, MYSQL_BIND{});
  s.scratch.assign(n, std::string());
  s.flags.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = s.params[i];
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
        s.flags[i] = v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &s.flags[i];
        break;
      case Value::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // Points straight at the caller's value, which must live until the execute below returns.
        // The library only reads parameter buffers, so the const_cast does not lead to a write.
        b.buffer = const_cast<std::int64_t*>(&v.AsInt());
        break;
      case Value::Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::uint64_t*>(&v.AsUint());
        b.is_unsigned = 1;
        break;
      case Value::Kind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&v.AsDouble());
        break;
      case Value::Kind::kText:
      case Value::Kind::kBytes:
        b.buffer_type = v.kind() == Value::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.AsText().data());
        // With no separate length pointer set, this is also the length of the data, so zero bytes
        // inside the value are sent too.
        b.buffer_length = v.AsText().size();
        break;
      case Value::Kind::kTime:
        // The formatted text would otherwise be a temporary, gone before the statement runs.
        s.scratch[i] = LocalDateTime(v.AsTime());
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.scratch[i].data();
        b.buffer_length = s.scratch[i].size();
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(s.stmt.get(), s.params.data()) != 0) RaiseStatement(s);
  if (mysql_stmt_execute(s.stmt.get()) != 0) RaiseStatement(s);
}

void Connection::ReadRows(Statement& s, std::vector<std::string>& columns, std::size_t max_rows,
                          const std::function<void(std::vector<Cell>&)>& row) {
  MYSQL_STMT* st = s.stmt.get();
  // No metadata means either a statement that returns no rows or a failure; the error number tells
  // which.
  std::unique_ptr<MYSQL_RES, ResClose> meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_errno(st) != 0) RaiseStatement(s);
    return;  // no result set
  }
  const unsigned ncols = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  columns.clear();
  s.cols.assign(ncols, MYSQL_BIND{});
  // Unlike the vectors below, the buffers keep their size between executions, so room gained for a
  // long value is not allocated again.
  s.buffers.resize(ncols);
  s.times.assign(ncols, MYSQL_TIME{});
  s.lengths.assign(ncols, 0);
  s.nulls.assign(ncols, 0);
  s.errors.assign(ncols, 0);
  s.temporal.assign(ncols, 0);
  for (unsigned i = 0; i < ncols; ++i) {
    columns.emplace_back(fields[i].name, fields[i].name_length);
    MYSQL_BIND& b = s.cols[i];
    b.length = &s.lengths[i];
    b.is_null = &s.nulls[i];
    b.error = &s.errors[i];
    if (parse_time_ && Temporal(fields[i].type)) {
      s.temporal[i] = 1;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.times[i];
      b.buffer_length = sizeof(MYSQL_TIME);
      continue;
    }
    // Everything else as text: the client renders numbers as the server would.
    const std::size_t want = std::clamp<std::size_t>(fields[i].length + 1, 64, 4096);
    if (s.buffers[i].size() < want) s.buffers[i].resize(want);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = s.buffers[i].data();
    b.buffer_length = s.buffers[i].size();
  }
  if (mysql_stmt_bind_result(st, s.cols.data()) != 0) RaiseStatement(s);
  // Reused for every row; each cell is reset or emplaced again, so the callback may move the
  // contents out.
  std::vector<Cell> cells(ncols);
  std::size_t rows = 0;
  // Rows beyond max_rows are not fetched here; Finish discards them.
  while (rows < max_rows) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated value gives another code, which is no failure here: the length check below finds
    // the column.
    if (rc == 1) RaiseStatement(s);
    bool rebind = false;
    for (unsigned i = 0; i < ncols; ++i) {
      if (s.nulls[i]) {
        cells[i].reset();
        continue;
      }
      if (s.temporal[i]) {
        const MYSQL_TIME& t = s.times[i];
        cells[i].emplace(Rfc3339(
            CivilTime{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                      static_cast<int>(t.hour), static_cast<int>(t.minute),
                      static_cast<int>(t.second), static_cast<long>(t.second_part)},
            utc_));
        continue;
      }
      // This is the full length even when the buffer was too small. A value of 10000 bytes in a
      // 4096 byte buffer grows the buffer to 10000 and is fetched again, and later rows up to that
      // size then fit at once.
      const unsigned long len = s.lengths[i];
      if (len > s.buffers[i].size()) {  // truncated: fetch the whole value, keep the room
        s.buffers[i].resize(len);
        MYSQL_BIND& b = s.cols[i];
        b.buffer = s.buffers[i].data();
        b.buffer_length = len;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) RaiseStatement(s);
        rebind = true;
      }
      cells[i].emplace(s.buffers[i].data(), len);
    }
    // The library works from its own copy of the bindings, which still has the old buffer address.
    // Without this call the next fetch would write into freed memory.
    if (rebind && mysql_stmt_bind_result(st, s.cols.data()) != 0) RaiseStatement(s);
    row(cells);
    ++rows;
  }
}

void Connection::Finish(Statement& s) {
  MYSQL_STMT* st = s.stmt.get();
  // Also discards rows that were not read, as after max_rows or a throwing callback.
  if (mysql_stmt_free_result(st) != 0) RaiseStatement(s);
  // A stored procedure can send several results, and the server takes no new command until all are
  // consumed. From mysql_stmt_next_result, 0 means another result, a negative value none and a
  // positive one an error.
  while (mysql_stmt_more_results(st)) {
    const int rc = mysql_stmt_next_result(st);
    if (rc > 0) RaiseStatement(s);
    if (rc < 0) break;
    mysql_stmt_free_result(st);
  }
}

ExecResult Connection::Exec(std::string_view sql, std::span<const Value> args) {
  Statement& s = Get(sql);
  Execute(s, sql, args);
  ExecResult r;
  // Read before Finish, which may step to further results and replace both numbers.
  r.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s.stmt.get()));
  r.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(s.stmt.get()));
  Finish(s);
  return r;
}

ResultSet Connection::Query(std::string_view sql, std::span<const Value> args,
                            std::size_t max_rows) {
  Statement& s = Get(sql);
  Execute(s, sql, args);
  ResultSet out;
  ReadRows(s, out.columns, max_rows, [&](std::vector<Cell>& row) {
    // Cells are stored flat, row after row: with 3 columns, column 1 of row 2 is cells[2 * 3 + 1].
    std::move(row.begin(), row.end(), std::back_inserter(out.cells));
  });
  Finish(s);
  return out;
}

void Connection::QueryEach(std::string_view sql, std::span<const Value> args,
                           const std::function<void(std::span<const Cell>)>& row) {
  Statement& s = Get(sql);
  Execute(s, sql, args);
  std::vector<std::string> columns;
  bool theirs = false;  // the failure is row's: the statement is sound, its rest unread
  try {
    ReadRows(s, columns, SIZE_MAX, [&](std::vector<Cell>& cells) {
      // Still true if row throws, which is how the handler below tells a callback's exception from
      // a database failure.
      theirs = true;
      row(cells);
      theirs = false;
    });
  } catch (...) {
    // After a failure inside ReadRows, RaiseStatement may already have freed s, so Finish runs
    // only when the callback threw.
    if (theirs) {
      try {
        Finish(s);
      } catch (...) {
        broken_ = true;  // out of step with the server: never used again
      }
    }
    // The callback's own exception goes on to the caller even when the clean-up failed too.
    throw;
  }
  Finish(s);
}

void Connection::Simple(std::string_view sql) {
  if (broken_) throw SqlFailure(CR_SERVER_LOST, "HY000", "connection is broken");
  // No result is read here, so this suits only statements that return no rows.
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) RaiseConnection();
}

void Connection::Begin() { Simple("START TRANSACTION"); }
void Connection::Commit() { Simple("COMMIT"); }
void Connection::Rollback() { Simple("ROLLBACK"); }

// Looks only at the local socket, without waiting or sending. A peer that vanished without closing
// the connection is therefore not noticed.
bool Connection::Alive() const {
  if (broken_) return false;
  pollfd p{};
  p.fd = mysql_get_socket(handle_);
  p.events = POLLIN;
  // An idle session has nothing to read: readable means closed (EOF) or out of step.
  const int rc = ::poll(&p, 1, 0);
  // A poll that fails also counts as not alive.
  return rc == 0;
}

unsigned long Connection::Id() const { return mysql_thread_id(handle_); }

}  // namespace platform::mysql
