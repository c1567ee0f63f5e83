// Test access to the private MariaDB that scripts/devdb runs (scripts/test starts it).
//
// The server's address comes from the environment: VANTOR_TEST_DB_HOST, VANTOR_TEST_DB_PORT,
// VANTOR_TEST_DB_USER, VANTOR_TEST_DB_PASS, VANTOR_TEST_DB_NAME. `DbTest` gives every test a
// fresh schema of its own ("t_<random hex>", dropped in TearDown), so database tests may run in
// parallel. Without the variables a test is skipped, except when CI=true: there it fails, so
// that CI can never pass by skipping the database.
//
// Everything here is for tests: failures throw `std::runtime_error` with the server's message.
// A `Connection` is owned by one thread at a time; distinct connections are independent.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Where the private server listens and how to log in.
struct DbAddress {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // the schema a connection starts in; may be empty
};

// The address from the VANTOR_TEST_DB_* variables; nullopt when any of them is missing.
// Throws std::runtime_error when the port is not a number.
std::optional<DbAddress> DbAddressFromEnv();

// True when the environment says this is a CI run (CI=true).
bool InCi();

// The service always uses the database `vantor`, which every test that touches it shares:
// this exclusive lock on a file beside the server's host keeps those test processes from
// overlapping (one of them may be dropping the database). Held until the object ends.
class ServiceDatabaseLock {
 public:
  explicit ServiceDatabaseLock(const std::string& host);
  ~ServiceDatabaseLock();
  ServiceDatabaseLock(const ServiceDatabaseLock&) = delete;
  ServiceDatabaseLock& operator=(const ServiceDatabaseLock&) = delete;

 private:
  int fd_;
};

// One row of a result; a NULL column is nullopt.
using Row = std::vector<std::optional<std::string>>;

// An open client connection (utf8mb4, automatic reconnect off). Move-only; closes on destruction.
class Connection {
 public:
  // Connects to `address`. Throws std::runtime_error when the server refuses.
  explicit Connection(const DbAddress& address);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs one statement and discards any result. Throws std::runtime_error on failure.
  void Exec(std::string_view sql);

  // Runs one query and returns all its rows as text. Throws std::runtime_error on failure.
  std::vector<Row> Query(std::string_view sql);

  // The first column of every row of `sql`, NULL as "".
  std::vector<std::string> Column(std::string_view sql);

  // The first column of the only row of `sql`. Throws unless there is exactly one row.
  std::optional<std::string> Scalar(std::string_view sql);

  // Creates the database `name` empty, in the service's character set, dropping the one there
  // was.
  void RecreateDatabase(std::string_view name);

  // The handle for direct Connector/C calls; owned by this object.
  MYSQL* get() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(MYSQL* m) const { mysql_close(m); }
  };
  [[noreturn]] void Raise(std::string_view what) const;

  std::unique_ptr<MYSQL, Closer> handle_;
};

// Fixture: a connection to the private server, working in a fresh schema of its own.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server's address with `database` set to this test's schema (for code under test that
  // opens connections of its own).
  const DbAddress& address() const { return address_; }
  // This test's schema name.
  const std::string& schema() const { return address_.database; }
  // A connection already in this test's schema.
  Connection& db() { return *db_; }

 private:
  DbAddress address_;
  std::optional<Connection> db_;
  bool created_ = false;
};

}  // namespace support
