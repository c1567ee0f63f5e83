// The road to the private database: address from the environment, a utf8mb4 connection, a
// schema per test, text that survives a prepared-statement round trip byte for byte, and a
// server that refuses what MySQL 8 refuses.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/db/test_db.h"

namespace {

using support::Connection;
using support::DbTest;

// Lets Stmt close its handle on every way out of a scope, including a failed ASSERT, which returns
// early, and an exception.
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtClose>;

// Throws with the SQL and the server's message when the statement is refused. The handle already
// belongs to s by then, so unwinding closes it.
Stmt Prepare(MYSQL* m, const std::string& sql) {
  Stmt s(mysql_stmt_init(m));
  if (!s) throw std::runtime_error("mysql_stmt_init");
  if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error(sql + ": " + mysql_stmt_error(s.get()));
  }
  return s;
}

// Writes uppercase digits so the result can be compared directly with MySQL's HEX(). The loop
// variable is unsigned because a negative char would index outside the table: byte F0 gives 15 and
// 0, so "F0".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class DbRoad : public DbTest {};

TEST_F(DbRoad, ConnectionAndSchemaSpeakUtf8mb4) {
  EXPECT_EQ(db().Scalar("SELECT DATABASE()"), schema());
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM information_schema.TABLES "
                        "WHERE TABLE_SCHEMA = DATABASE()"),
            "0");
  // Server and connection settings come from variables, the last two columns from the schema
  // itself, so a schema created with other defaults fails even on a correct connection.
  const std::vector<support::Row> rows = db().Query(
      "SELECT @@character_set_server, @@collation_server, @@character_set_client, "
      "@@character_set_connection, @@character_set_results, DEFAULT_CHARACTER_SET_NAME, "
      "DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()");
  ASSERT_EQ(rows.size(), 1u);
  const support::Row want = {"utf8mb4", "utf8mb4_unicode_520_ci", "utf8mb4", "utf8mb4", "utf8mb4",
                             "utf8mb4", "utf8mb4_unicode_520_ci"};
  EXPECT_EQ(rows[0], want);
}

// Each text goes in through a bound parameter and comes back through a bound result; the
// server's own view (hex of the stored bytes, length in characters) shows it was stored as
// utf8mb4 and not as re-encoded single bytes.
TEST_F(DbRoad, Utf8mb4TextRoundTripsThroughPreparedStatements) {
  // chars counts code points, not bytes: the mixed text has 2 + 1 + 6 + 1 + 1 + 1 + 2 = 14 of them
  // in 25 bytes.
  struct Case {
    std::string text;
    int chars;
  };
  const std::vector<Case> cases = {
      {"无线网状网络的基站节点", 11},
      {"\xF0\x9F\x98\x80\xF0\x9F\x9B\xB0", 2},  // U+1F600 U+1F6F0: four bytes each
      {"节点 node-7 \xF0\x9F\x93\xA1 在线", 14},
      {"", 0},
  };
  db().Exec("CREATE TABLE texts (id INT PRIMARY KEY, body VARCHAR(64) NOT NULL)");

  Stmt insert = Prepare(db().get(), "INSERT INTO texts (id, body) VALUES (?, ?)");
  for (size_t i = 0; i < cases.size(); ++i) {
    int id = static_cast<int>(i);
    // The bind structures hold pointers to id and length, so both must live until the execute
    // below. Each pass has new variables and therefore binds again.
    unsigned long length = cases[i].text.size();
    MYSQL_BIND params[2] = {};
    params[0].buffer_type = MYSQL_TYPE_LONG;
    params[0].buffer = &id;
    params[1].buffer_type = MYSQL_TYPE_STRING;
    // The cast only satisfies the struct's non-const pointer; an input parameter is read, not
    // written.
    params[1].buffer = const_cast<char*>(cases[i].text.data());
    params[1].buffer_length = length;
    params[1].length = &length;
    ASSERT_EQ(mysql_stmt_bind_param(insert.get(), params), 0) << mysql_stmt_error(insert.get());
    ASSERT_EQ(mysql_stmt_execute(insert.get()), 0) << mysql_stmt_error(insert.get());
  }

  Stmt select =
      Prepare(db().get(), "SELECT body, HEX(body), CHAR_LENGTH(body) FROM texts WHERE id = ?");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    int id = static_cast<int>(i);
    MYSQL_BIND param = {};
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &id;
    ASSERT_EQ(mysql_stmt_bind_param(select.get(), &param), 0) << mysql_stmt_error(select.get());
    ASSERT_EQ(mysql_stmt_execute(select.get()), 0) << mysql_stmt_error(select.get());

    // Sized for the column's limit: 64 characters of up to 4 bytes make 256, and two hex digits a
    // byte make 512. That leaves no room for a terminator, so the strings below are built from the
    // returned lengths.
    char body[256], hex[512];
    long long chars = -1;
    unsigned long body_len = 0, hex_len = 0;
    MYSQL_BIND out[3] = {};
    out[0].buffer_type = MYSQL_TYPE_STRING;
    out[0].buffer = body;
    out[0].buffer_length = sizeof body;
    out[0].length = &body_len;
    out[1].buffer_type = MYSQL_TYPE_STRING;
    out[1].buffer = hex;
    out[1].buffer_length = sizeof hex;
    out[1].length = &hex_len;
    out[2].buffer_type = MYSQL_TYPE_LONGLONG;
    out[2].buffer = &chars;
    ASSERT_EQ(mysql_stmt_bind_result(select.get(), out), 0) << mysql_stmt_error(select.get());
    ASSERT_EQ(mysql_stmt_fetch(select.get()), 0) << mysql_stmt_error(select.get());
    EXPECT_EQ(std::string(body, body_len), cases[i].text);
    EXPECT_EQ(std::string(hex, hex_len), Hex(cases[i].text));
    EXPECT_EQ(chars, cases[i].chars);
    // The id is the primary key, so a second row would mean the wrong query ran.
    EXPECT_EQ(mysql_stmt_fetch(select.get()), MYSQL_NO_DATA);
    // Releases this result before the next pass executes the same statement again.
    mysql_stmt_free_result(select.get());
  }
}

// The server runs with MySQL 8's default SQL mode, so these fail here as they would there.
TEST_F(DbRoad, SqlModeRefusesWhatMySql8Refuses) {
  // The global value is what new connections start with, the session value what this one runs
  // under; either could differ.
  for (const char* scope : {"@@GLOBAL.sql_mode", "@@SESSION.sql_mode"}) {
    const std::string mode = db().Scalar(std::string("SELECT ") + scope).value_or("");
    for (const char* flag : {"ONLY_FULL_GROUP_BY", "STRICT_TRANS_TABLES", "NO_ZERO_IN_DATE",
                             "NO_ZERO_DATE", "ERROR_FOR_DIVISION_BY_ZERO"}) {
      // Commas around both sides make each flag match as a whole name, including the first and
      // last in the list.
      EXPECT_NE(("," + mode + ",").find(std::string(",") + flag + ","), std::string::npos)
          << scope << " = " << mode << " lacks " << flag;
    }
  }

  db().Exec(
      "CREATE TABLE nodes (network INT NOT NULL, name VARCHAR(8) NOT NULL, seen DATETIME NULL)");
  db().Exec("INSERT INTO nodes (network, name) VALUES (1, 'a'), (1, 'b'), (2, 'c')");
  // The control: a grouping that names every selected column is accepted.
  EXPECT_EQ(db().Query("SELECT network, COUNT(*) FROM nodes GROUP BY network ORDER BY network"),
            (std::vector<support::Row>{{"1", "2"}, {"2", "1"}}));

  struct Case {
    const char* sql;
    unsigned error;
  };
  // Each statement is paired with its exact error number, so a refusal for another reason, such as
  // a misspelled column, does not pass.
  const Case refused[] = {
      {"SELECT network, name FROM nodes GROUP BY network", ER_WRONG_FIELD_WITH_GROUP},
      {"INSERT INTO nodes (network, name) VALUES (3, 'longer than eight')", ER_DATA_TOO_LONG},
      {"INSERT INTO nodes (network, name) VALUES ('three', 'd')",
       ER_TRUNCATED_WRONG_VALUE_FOR_FIELD},
      {"INSERT INTO nodes (network, name, seen) VALUES (3, 'd', '2024-02-30 10:00:00')",
       ER_TRUNCATED_WRONG_VALUE},
      {"INSERT INTO nodes (network, name, seen) VALUES (3, 'd', '0000-00-00 00:00:00')",
       ER_TRUNCATED_WRONG_VALUE},
      {"INSERT INTO nodes (network, name) VALUES (1 / 0, 'd')", ER_DIVISION_BY_ZERO},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.sql);
    // The raw call leaves the error number on the connection for the next check to compare.
    EXPECT_NE(mysql_real_query(db().get(), c.sql, std::strlen(c.sql)), 0);
    EXPECT_EQ(mysql_errno(db().get()), c.error) << mysql_error(db().get());
    // If a SELECT were accepted after all, its unread rows would block the next command on this
    // connection. After a refusal there is no result, and freeing null does nothing.
    mysql_free_result(mysql_store_result(db().get()));
  }
  // Still the three rows inserted above: no refused INSERT left one behind.
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM nodes"), "3");
}

// Drives the fixture by hand to see its effects from outside.
class Probe : public DbTest {
 public:
  // The base class leaves TestBody pure virtual, so an empty body is needed to create a Probe
  // directly. The using lines make the fixture's members callable from outside.
  void TestBody() override {}
  using DbTest::schema;
  using DbTest::SetUp;
  using DbTest::TearDown;
};

TEST_F(DbRoad, FixtureSchemasAreDistinctAndDroppedAfterTheTest) {
  Probe probe;
  probe.SetUp();
  // A fatal failure inside SetUp only returns from SetUp, so it has to be checked before the
  // schema name is used.
  ASSERT_FALSE(HasFatalFailure());
  const std::string name = probe.schema();
  EXPECT_NE(name, schema());
  // rfind starting at position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(name.rfind("t_", 0), 0u) << name;
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                        name + "'"),
            "1");
  // The framework does not run TearDown on an object it did not create, so the test calls it, then
  // looks for the schema through its own connection.
  probe.TearDown();
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                        name + "'"),
            "0");
}

// Runs the fixture's set-up with the address variables removed, then puts them back.
void SetUpWithoutAddress(const char* ci) {
  const char* saved = std::getenv("VANTOR_TEST_DB_HOST");
  // Copied because changing the environment may invalidate the pointer getenv returned; afterwards
  // saved is only compared with null.
  const std::string host = saved != nullptr ? saved : "";
  const char* saved_ci = std::getenv("CI");
  const std::string old_ci = saved_ci != nullptr ? saved_ci : "";
  unsetenv("VANTOR_TEST_DB_HOST");
  setenv("CI", ci, 1);
  Probe probe;
  // The expected fatal failure returns from SetUp alone, so the lines restoring the environment
  // still run.
  probe.SetUp();
  if (saved != nullptr) setenv("VANTOR_TEST_DB_HOST", host.c_str(), 1);
  if (saved_ci != nullptr) {
    setenv("CI", old_ci.c_str(), 1);
  } else {
    // CI was not set before, so it is removed; leaving it would change how later tests treat a
    // missing database.
    unsetenv("CI");
  }
}

TEST(DbFixture, MissingAddressFailsInCi) {
  // The macro runs its statement inside a static function, where the test's locals and this are
  // out of reach, hence the free function above. It requires exactly one fatal failure containing
  // this text.
  EXPECT_FATAL_FAILURE(SetUpWithoutAddress("true"), "CI=true but VANTOR_TEST_DB_* is not set");
}

}  // namespace
