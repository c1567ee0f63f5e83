/*
 * Runs SQL over pooled MySQL connections and hands back results, converted values and failures. An
 * Operator method borrows a connection through Borrow and gives the lease up when it returns; a Tx
 * instead lends out the one connection it holds until Commit or Rollback. Rows and Row own their
 * fetched cells, so they can be read after the lease is gone. The free functions near the end wrap
 * these methods to log a failure with its SQL and arguments.
 */
#include "tabula/tabula.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <thread>

#include "tabula/multirow.h"

namespace tabula {

namespace mysql = platform::mysql;

// ---- Rows ----

std::optional<Record> Rows::Next() {
  if (closed_ || next_ >= set_.RowCount()) return std::nullopt;
  const std::size_t n = set_.columns.size();
  Record r;
  // Cells lie row after row in one array: with 3 columns, row 2 starts at cell 6. They are moved
  // out, so each row can be read only once.
  for (std::size_t c = 0; c < n; ++c) {
    // A later column of the same name takes the place of an earlier one.
    r.insert_or_assign(set_.columns[c], std::move(set_.cells[next_ * n + c]));
  }
  ++next_;
  return r;
}

void Rows::Close() {
  closed_ = true;
  set_ = mysql::ResultSet{};
}

Records FetchRows(Rows& rows) {
  Records out;
  out.reserve(rows.RowCount());
  while (auto r = rows.Next()) out.push_back(std::move(*r));
  rows.Close();
  return out;
}

Records FetchRows(Rows* rows) { return rows ? FetchRows(*rows) : Records{}; }

void FetchRow(Rows& rows, const std::function<bool(const Record&)>& callback) {
  struct Closer {
    Rows& rows;
    ~Closer() { rows.Close(); }
  } closer{rows};
  while (auto r = rows.Next()) {
    if (!callback(*r)) break;
  }
}

void FetchRow(Rows* rows, const std::function<bool(const Record&)>& callback) {
  if (rows) FetchRow(*rows, callback);
}

// ---- Row ----

bool Row::Check(std::size_t ndest) const {
  // A failure kept by QueryRowValues surfaces here. The empty result is tested before the column
  // count, so no row gives false even when ndest doesn't match.
  if (failure_) std::rethrow_exception(failure_);
  if (set_.RowCount() == 0) return false;
  if (ndest != set_.columns.size()) {
    gavel::Raise("sql: expected " + std::to_string(set_.columns.size()) +
                 " destination arguments in Scan, not " + std::to_string(ndest));
  }
  return true;
}

void Row::Fail(std::size_t i, const std::string& why) const {
  gavel::Raise("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
               set_.columns[i] + "\": " + why);
}

namespace detail {

// The Convert overloads return false and set why on bad text, leaving dest as it was; this one
// takes any text.
bool Convert(const std::string& text, std::string& dest, std::string&) {
  dest = text;
  return true;
}

bool Convert(const std::string& text, std::vector<unsigned char>& dest, std::string&) {
  dest.assign(text.begin(), text.end());
  return true;
}

bool Convert(const std::string& text, Bytes& dest, std::string&) {
  dest.data = text;
  return true;
}

bool Convert(const std::string& text, bool& dest, std::string& why) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    dest = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    dest = false;
    return true;
  }
  why = "converting \"" + text + "\" to bool: invalid syntax";
  return false;
}

bool Convert(const std::string& text, TimePoint& dest, std::string& why) {
  const auto t = mysql::ParseRfc3339(text);
  if (!t) {
    why = "converting \"" + text + "\" to time: invalid syntax";
    return false;
  }
  dest = *t;
  return true;
}

// Parses into the widest type and then checks the target's bounds, so narrow types don't wrap:
// with lo -128 and hi 127, "200" is out of range.
bool ConvertSigned(const std::string& text, long long lo, long long hi, long long& out,
                   std::string& why) {
  // strtoll would skip leading white space, so the characters are checked first; the end check
  // then catches a misplaced sign, as in "1-2".
  const bool digits = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older ERANGE would be taken for this
  // call's.
  errno = 0;
  const long long v = digits ? std::strtoll(text.c_str(), &end, 10) : 0;
  if (!digits || end != text.c_str() + text.size()) {
    why = "converting \"" + text + "\" to integer: invalid syntax";
    return false;
  }
  if (errno == ERANGE || v < lo || v > hi) {
    why = "converting \"" + text + "\" to integer: value out of range";
    return false;
  }
  out = v;
  return true;
}

bool ConvertUnsigned(const std::string& text, unsigned long long hi, unsigned long long& out,
                     std::string& why) {
  // Signs are kept out because strtoull accepts "-1" and wraps it to the largest value.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = digits ? std::strtoull(text.c_str(), &end, 10) : 0;
  if (!digits || end != text.c_str() + text.size()) {
    why = "converting \"" + text + "\" to unsigned integer: invalid syntax";
    return false;
  }
  if (errno == ERANGE || v > hi) {
    why = "converting \"" + text + "\" to unsigned integer: value out of range";
    return false;
  }
  out = v;
  return true;
}

bool ConvertFloat(const std::string& text, double& out, std::string& why) {
  char* end = nullptr;
  errno = 0;
  const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
      end != text.c_str() + text.size()) {
    why = "converting \"" + text + "\" to float: invalid syntax";
    return false;
  }
  if (errno == ERANGE && std::isinf(v)) {
    why = "converting \"" + text + "\" to float: value out of range";
    return false;
  }
  out = v;
  return true;
}

// Returns true, after a random pause, when the caller may try again. The whole transaction must
// then be repeated, not just its last statement, since the server has undone all of it.
bool PauseAfterDeadlock(const SqlFailure& failure, int attempt) {
  constexpr unsigned kDeadlock = 1213;  // ER_LOCK_DEADLOCK: the transaction is rolled back
  if (failure.number() != kDeadlock || attempt >= kDeadlockAttempts) return false;
  thread_local std::minstd_rand jitter(std::random_device{}());
  // The upper bound doubles per attempt: 5 ms at attempt 0, 10 at 1, 20 at 2. The random length
  // keeps sessions that collided from meeting again in step.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 5 << attempt)(jitter)));
  return true;
}

}  // namespace detail

// ---- Named locks ----

void TakeNamedLock(Operator& on, std::string_view name, int seconds) {
  // GET_LOCK gives 1 when taken, 0 on timeout and NULL on an error, hence the optional. The
  // database's name keeps databases on one server from blocking each other, and the cut respects
  // MySQL's limit of 64 characters. The lock belongs to the session that ran this, so the release
  // must run there too.
  std::optional<std::int64_t> got;
  on.QueryRow("SELECT GET_LOCK(LEFT(CONCAT(?,'.',DATABASE()),64),?)", name, seconds).Scan(got);
  gavel::Assert(got == 1, "tabula: the lock '%s' stayed held by another session for %d s", name,
                seconds);
}

// Must build the lock name exactly as TakeNamedLock does. It can't raise, so after a failed
// release it discards the session, which might still hold the lock.
void ReleaseNamedLock(Conn& session, std::string_view name) noexcept {
  const gavel::Error err = gavel::Catch([&] {
    std::optional<std::int64_t> released;
    session.QueryRow("SELECT RELEASE_LOCK(LEFT(CONCAT(?,'.',DATABASE()),64))", name).Scan(released);
    gavel::Assert(released == 1, "tabula: the lock '%s' was not held", name);
  });
  if (err) session.Discard();
}

// ---- Operator ----

Result Operator::ExecValues(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  mysql::Lease lease = Borrow(ctx);
  return Result(lease->Exec(sql, args));
}

Rows Operator::QueryValues(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  mysql::Lease lease = Borrow(ctx);
  return Rows(lease->Query(sql, args));
}

void Operator::QueryEachValues(const Context& ctx, std::string_view sql,
                               std::span<const Value> args, const RowCells& row) {
  mysql::Lease lease = Borrow(ctx);
  lease->QueryEach(sql, args, row);
}

Row Operator::QueryRowValues(const Context& ctx, std::string_view sql,
                             std::span<const Value> args) {
  // Failures, a failed Borrow included, are stored in the Row rather than raised, so a chained
  // Scan reports them in one place.
  try {
    mysql::Lease lease = Borrow(ctx);
    return Row(lease->Query(sql, args, 1));
  } catch (const gavel::Failure&) {
    return Row(std::current_exception());
  }
}

Stmt Operator::Prepare(std::string_view sql) { return PrepareContext(Context{}, sql); }

Stmt Operator::PrepareContext(const Context& ctx, std::string_view sql) {
  // Preparing here brings out a bad statement now instead of at its first use. The Stmt gets this
  // operator's address, so the operator must outlive it.
  mysql::Lease lease = Borrow(ctx);
  lease->Prepare(sql);
  return Stmt(this, std::string(sql));
}

// ---- DB and Tx ----

Tx DB::BeginTx(const Context& ctx) {
  mysql::Lease lease = pool_.Acquire(ctx);
  lease->Begin();
  return Tx(std::move(lease));
}

Conn DB::Session(const Context& ctx) { return Conn(pool_.Acquire(ctx)); }

// The transaction only borrows this session's connection, so the Conn must outlive the Tx.
Tx Conn::BeginTx() {
  lease_->Begin();
  return Tx(mysql::Lease::Borrowed(&*lease_));
}

Tx::~Tx() {
  // A transaction still open here is rolled back, so leaving a scope early without Commit keeps
  // nothing. A destructor must not raise, so a failed rollback is swallowed.
  if (!lease_ || done_) return;
  try {
    lease_->Rollback();
  } catch (const gavel::Failure&) {
    // The connection is dropped when broken; nothing else to do for a transaction left open.
  }
}

// Each statement of the transaction must run on its own connection, so this doesn't go to the pool
// and ignores the context.
mysql::Lease Tx::Borrow(const Context&) {
  if (done_ || !lease_)
    throw SqlFailure("sql: transaction has already been committed or rolled back");
  return mysql::Lease::Borrowed(&*lease_);
}

void Tx::Commit() {
  if (done_ || !lease_)
    throw SqlFailure("sql: transaction has already been committed or rolled back");
  // Set before the attempt, so that a failed commit can't be tried again or followed by a
  // rollback.
  done_ = true;
  // Declared ahead of the try block, so its destructor runs after the handler: the connection is
  // marked broken before the lease is given up.
  struct Done {
    mysql::Lease& lease;
    ~Done() { lease = mysql::Lease(); }  // back to the pool either way
  } release{lease_};
  try {
    lease_->Commit();
  } catch (const gavel::Failure&) {
    // The session's state is unknown after a failed commit: never hand it out again.
    lease_->MarkBroken();
    throw;
  }
}

void Tx::Rollback() {
  if (done_ || !lease_)
    throw SqlFailure("sql: transaction has already been committed or rolled back");
  done_ = true;
  struct Done {
    mysql::Lease& lease;
    ~Done() { lease = mysql::Lease(); }
  } release{lease_};
  try {
    lease_->Rollback();
  } catch (const gavel::Failure&) {
    lease_->MarkBroken();
    throw;
  }
}

// ---- Connect ----

namespace {

// A duration such as "5s", "1m30s", "250ms", "1.5h"; nullopt when malformed.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  std::size_t i = 0;
  // Each turn reads a number and its unit and adds them in nanoseconds: "1m30s" gives 60e9 + 30e9.
  // A sign is not part of a number, so negative durations are refused.
  while (i < s.size()) {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    const std::string num(s.substr(start, i - start));
    char* end = nullptr;
    const double v = std::strtod(num.c_str(), &end);
    if (end != num.c_str() + num.size()) return std::nullopt;
    const std::size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    const std::string_view unit = s.substr(ustart, i - ustart);
    double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += v * scale;
  }
  return std::chrono::nanoseconds(static_cast<long long>(total));
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::pair<std::unique_ptr<DB>, gavel::Error> Connect(const DSN& dsn) {
  auto [text, err] = String(dsn);
  if (err) return {nullptr, err};
  // String accepts postgres too, but the pool built below speaks MySQL only.
  if (dsn.Driver != "mysql") {
    return {nullptr, gavel::Error("invalid DSN: unsupported driver '" + dsn.Driver + "'")};
  }
  auto [r, rerr] = Resolve(dsn);
  if (rerr) return {nullptr, rerr};
  mysql::Options o;
  o.host = r.host;
  o.port = static_cast<unsigned>(r.port);
  o.user = r.user;
  o.password = dsn.Pass;
  o.database = dsn.Name;
  for (const auto& param : r.params) {
    // Named references, not a structured binding: clang 14 cannot capture bindings.
    const auto& k = param.first;
    const auto& v = param.second;
    const auto bad = [&] {
      return gavel::Error("invalid DSN: invalid value '" + v + "' of parameter '" + k + "'");
    };
    if (k == "loc") {
      if (v != "Local" && v != "UTC") return {nullptr, bad()};
      o.utc = v == "UTC";
    } else if (k == "parseTime") {
      if (!ParseBool(v, o.parse_time)) return {nullptr, bad()};
    } else if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
      const auto d = ParseDuration(v);
      if (!d) return {nullptr, bad()};
      // Rounded up, so that a timeout below one millisecond, such as 500us, becomes 1 ms and not
      // 0.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d);
      (k == "timeout"       ? o.connect_timeout
       : k == "readTimeout" ? o.read_timeout
                            : o.write_timeout) = ms;
    } else if (k == "charset") {
      if (v.find("utf8mb4") == std::string::npos) return {nullptr, bad()};
    } else {
      return {nullptr, gavel::Error("invalid DSN: unsupported parameter '" + k + "'")};
    }
  }
  mysql::PoolOptions limits;
  if (dsn.Ctrl) {
    limits.lifetime = dsn.Ctrl->Lifetime;
    limits.max_open = dsn.Ctrl->MaxOpen;
    limits.max_idle = dsn.Ctrl->MaxIdel;
    limits.idle_time = dsn.Ctrl->IdleTime;
  }
  auto db = std::make_unique<DB>(std::move(o), limits);
  return {std::move(db), gavel::Error()};
}

// ---- reporting forms ----

namespace {

// A logged argument keeps this many bytes of its text: one huge value (a title, a blob) must
// not flood the log.
constexpr std::size_t kLoggedValueBytes = 256;

// The argument as the report shows it: its text, or its first bytes (never half a UTF-8
// sequence) and the text's length.
platform::Arg Logged(const Value& value) {
  std::string text = value.Text();
  if (text.size() > kLoggedValueBytes) {
    // Steps back over continuation bytes (10xxxxxx): if a three-byte character starts at byte 255,
    // cut goes from 256 to 255 and the character is left out whole.
    std::size_t cut = kLoggedValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t whole = text.size();
    text.resize(cut);
    text += platform::Sprintf("... (%d bytes)", whole);
  }
  return platform::Arg::Named(std::move(text), std::string(value.TypeName()));
}

void Report(const gavel::Error& err, std::string_view sql, std::span<const Value> args) {
  gavel::Log("[tabula] ERR: %s", err.Text());
  gavel::Log("[tabula] SQL: %s", sql);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const platform::Arg a = Logged(args[i]);
    gavel::Log("[tabula]   ARG%d (%T): %v", i, a, a);
  }
}

}  // namespace

// Adds only the report: the bare throw passes on the same exception object, so callers can still
// recognize an SqlFailure such as a deadlock.
Result ExecValues(Operator& op, std::string_view sql, std::span<const Value> args) {
  try {
    return op.ExecValues(Context{}, sql, args);
  } catch (const gavel::Failure& f) {
    Report(f.error(), sql, args);
    throw;
  }
}

Rows QueryValues(Operator& op, std::string_view sql, std::span<const Value> args) {
  try {
    return op.QueryValues(Context{}, sql, args);
  } catch (const gavel::Failure& f) {
    Report(f.error(), sql, args);
    throw;
  }
}

void QueryEachValues(Operator& op, std::string_view sql, std::span<const Value> args,
                     const RowCells& row) {
  try {
    op.QueryEachValues(Context{}, sql, args, row);
  } catch (const gavel::Failure& f) {
    Report(f.error(), sql, args);
    throw;
  }
}

// Runs pieces of a power of two ids, in order: 11 ids with most 8 go as 8, 2 and 1. An empty list
// makes no call. The arguments of run hold only during the call, as args is refilled for the next
// piece.
void ForIds(std::span<const std::int64_t> ids, std::size_t most,
            const std::function<void(std::string_view marks, std::span<const Value> args)>& run) {
  std::vector<Value> args;
  cutPowers(ids.size(), most, 1, [&](std::size_t at, std::size_t n) {
    args.assign(ids.begin() + static_cast<std::ptrdiff_t>(at),
                ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    run(placeholders(n), args);
  });
}

// Sums the affected rows over all pieces: 20000 ids go as 8192, 8192, 2048, 1024, 512 and 32. Each
// piece is a statement of its own, so if one raises, the earlier ones stay done unless op is a
// transaction that is rolled back.
std::int64_t ExecIn(Operator& op, std::string_view head, std::span<const std::int64_t> ids,
                    std::string_view tail) {
  std::int64_t affected = 0;
  ForIds(ids, 8192, [&](std::string_view marks, std::span<const Value> args) {
    std::string sql(head);
    sql += marks;
    sql += tail;
    affected += ExecValues(op, sql, args).RowsAffected();
  });
  return affected;
}

Stmt Prepare(Operator& op, std::string_view sql) {
  try {
    return op.Prepare(sql);
  } catch (const gavel::Failure& f) {
    Report(f.error(), sql, {});
    throw;
  }
}

}  // namespace tabula
