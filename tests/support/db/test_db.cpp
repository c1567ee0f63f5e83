/*
 * Reads the test server's address from the environment, opens client connections to it and gives
 * each database test a schema of its own. SetUp connects without a database, creates a randomly
 * named one and selects it on that same connection; TearDown closes this connection and drops the
 * schema through a new one. Exec and Query fetch a statement's whole result before they return,
 * which leaves the connection ready for the next statement. Failed connects and statements end in
 * Raise, which reads the error off the handle, so no other call on that handle may come between.
 */
#include "support/db/test_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

namespace support {
namespace {

// An empty variable counts as unset, so callers need to test only for null.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// mysql_init initialises the library on first use, which is not thread-safe.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw std::runtime_error("mysql_library_init failed");
    }
  });
}

// Two 32-bit draws make one 64-bit number. to_chars writes no leading zeros, so they are put back
// to keep 16 digits: 0xabc becomes "t_", 13 zeros and "abc".
std::string RandomSchemaName() {
  std::random_device rd;
  const std::uint64_t n = (std::uint64_t{rd()} << 32) ^ rd();
  char hex[17];
  auto [end, ec] = std::to_chars(hex, hex + 16, n, 16);
  return "t_" + std::string(16 - (end - hex), '0') + std::string(hex, end);
}

// Frees a result on every way out of a scope, exceptions included; unique_ptr skips the call when
// there is no result.
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFree>;

}  // namespace

std::optional<DbAddress> DbAddressFromEnv() {
  const char* host = Env("VANTOR_TEST_DB_HOST");
  const char* port = Env("VANTOR_TEST_DB_PORT");
  const char* user = Env("VANTOR_TEST_DB_USER");
  const char* pass = std::getenv("VANTOR_TEST_DB_PASS");  // an empty password is a password
  const char* name = Env("VANTOR_TEST_DB_NAME");
  if (host == nullptr || port == nullptr || user == nullptr || pass == nullptr || name == nullptr) {
    return std::nullopt;
  }
  DbAddress a{host, 0, user, pass, name};
  const std::string_view p(port);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), a.port);
  // The whole text must be a number in range: "3306x" stops short of its end and is refused, as
  // are 0 and 65536.
  if (ec != std::errc() || end != p.data() + p.size() || a.port == 0 || a.port > 65535) {
    throw std::runtime_error("VANTOR_TEST_DB_PORT is not a port: " + std::string(p));
  }
  return a;
}

// Only the exact text "true" counts; "1" or "TRUE" does not.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The host is part of the file name, so tests on different servers do not wait for each other.
// O_CLOEXEC keeps programs started by the test from inheriting the descriptor and, with it, the
// lock.
ServiceDatabaseLock::ServiceDatabaseLock(const std::string& host)
    : fd_(::open((std::filesystem::temp_directory_path() / ("vantor-e2e-" + host + ".lock")).c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

ServiceDatabaseLock::~ServiceDatabaseLock() {
  // Closing the descriptor releases the lock; the file stays for the next holder.
  if (fd_ >= 0) ::close(fd_);
}

Connection::Connection(const DbAddress& address) {
  InitLibrary();
  // Owned before the connect, so a throw below still closes the handle, and Raise can read the
  // error from it.
  handle_.reset(mysql_init(nullptr));
  if (!handle_) throw std::runtime_error("mysql_init: out of memory");
  MYSQL* m = handle_.get();
  const my_bool off = 0;
  const unsigned timeout = 10;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A null name logs in without selecting a database, as SetUp and TearDown need for creating and
  // dropping one.
  const char* db = address.database.empty() ? nullptr : address.database.c_str();
  if (mysql_real_connect(m, address.host.c_str(), address.user.c_str(), address.password.c_str(),
                         db, address.port, nullptr, 0) == nullptr) {
    Raise("connect to " + address.host + ":" + std::to_string(address.port));
  }
}

void Connection::Raise(std::string_view what) const {
  throw std::runtime_error(std::string(what) + ": " + mysql_error(handle_.get()) + " (" +
                           std::to_string(mysql_errno(handle_.get())) + ")");
}

void Connection::Exec(std::string_view sql) {
  if (mysql_real_query(get(), sql.data(), sql.size()) != 0) Raise(std::string(sql));
  Result discard(mysql_store_result(get()));
  // A null result is normal for a statement that returns no rows; a nonzero field count shows that
  // there was a result and fetching it failed.
  if (!discard && mysql_field_count(get()) != 0) Raise(std::string(sql));
}

std::vector<Row> Connection::Query(std::string_view sql) {
  if (mysql_real_query(get(), sql.data(), sql.size()) != 0) Raise(std::string(sql));
  Result res(mysql_store_result(get()));
  if (!res) {
    if (mysql_field_count(get()) != 0) Raise(std::string(sql));
    return {};
  }
  const unsigned columns = mysql_num_fields(res.get());
  std::vector<Row> rows;
  while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
    // Values are cut by length, not at a terminator, so a zero byte inside one is kept.
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    Row& row = rows.emplace_back();
    row.reserve(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (r[i] == nullptr) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(r[i], lengths[i]));
      }
    }
  }
  return rows;
}

std::vector<std::string> Connection::Column(std::string_view sql) {
  std::vector<std::string> out;
  for (const Row& row : Query(sql)) out.push_back(row.empty() ? "" : row[0].value_or(""));
  return out;
}

void Connection::RecreateDatabase(std::string_view name) {
  const std::string quoted = "`" + std::string(name) + "`";
  Exec("DROP DATABASE IF EXISTS " + quoted);
  Exec("CREATE DATABASE " + quoted + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci");
}

// A NULL value comes back as nullopt, while no row at all throws, so the two cannot be confused.
std::optional<std::string> Connection::Scalar(std::string_view sql) {
  std::vector<Row> rows = Query(sql);
  if (rows.size() != 1 || rows[0].empty()) {
    throw std::runtime_error(std::string(sql) + ": expected one row, got " +
                             std::to_string(rows.size()));
  }
  return rows[0][0];
}

void DbTest::SetUp() {
  std::optional<DbAddress> env = DbAddressFromEnv();
  if (!env) {
    if (InCi()) {
      FAIL() << "CI=true but VANTOR_TEST_DB_* is not set: the database tests must run in CI";
    }
    GTEST_SKIP() << "VANTOR_TEST_DB_* not set; run the tests through scripts/test";
  }
  address_ = *env;
  // The database named in the environment is not entered; the test works in the one created below.
  address_.database.clear();
  try {
    db_.emplace(address_);
    const std::string name = RandomSchemaName();
    db_->RecreateDatabase(name);
    // Set before the schema is selected, so that TearDown drops it even when the selection fails.
    created_ = true;
    address_.database = name;
    if (mysql_select_db(db_->get(), name.c_str()) != 0) {
      FAIL() << "USE " << name << ": " << mysql_error(db_->get());
    }
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void DbTest::TearDown() {
  // Closed first: an open transaction of ours would hold locks the DROP waits for.
  db_.reset();
  if (!created_) return;
  try {
    DbAddress admin = address_;
    admin.database.clear();
    Connection c(admin);
    // Bounded, so that a connection the test leaked cannot hang the run.
    c.Exec("SET SESSION lock_wait_timeout = 30");
    c.Exec("DROP DATABASE IF EXISTS `" + address_.database + "`");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping " << address_.database << ": " << e.what();
  }
}

}  // namespace support
