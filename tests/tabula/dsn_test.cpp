// Connection descriptions: the driver texts, their refusals, and what Connect accepts.
#include <gtest/gtest.h>

#include "tabula/tabula.h"

namespace {

using tabula::DSN;

// Splits what follows the first '?' at each '&', and each pair at its first '='. Values come back
// as written, with no unescaping, so the tests can check the escapes themselves. The map makes
// comparisons independent of the parameters' order; for a repeated key the last value stays.
std::map<std::string, std::string> QueryPairs(const std::string& text) {
  std::map<std::string, std::string> out;
  const std::size_t q = text.find('?');
  // Without a '?' q is npos and q + 1 wraps to 0, so the whole text is read as pairs.
  std::string rest = text.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // By the same wrap, a pair without '=' lands with its whole text as both key and value.
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return out;
}

TEST(DsnString, MysqlDefaults) {
  DSN d;
  d.Driver = "mysql";
  d.Name = "vantor";
  auto [text, err] = tabula::String(d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text.substr(0, text.find('?') + 1), "root@tcp(127.0.0.1:3306)/vantor?");
  const std::map<std::string, std::string> want = {{"loc", "Local"}, {"parseTime", "true"}};
  EXPECT_EQ(QueryPairs(text), want);
}

TEST(DsnString, MysqlHostsPasswordsAndEscapes) {
  DSN d;
  d.Driver = "mysql";
  // The colons of an IPv6 host would run into the port's, hence the brackets expected below.
  d.Host = "::1";
  d.Name = "db";
  d.Pass = "pw";
  d.Params = std::map<std::string, std::string>{{"loc", "Asia/Shanghai"}, {"x y", "a b"}};
  auto [text, err] = tabula::String(d);
  ASSERT_FALSE(err);
  EXPECT_EQ(text.substr(0, text.find('?') + 1), "root:pw@tcp([::1]:3306)/db?");
  const auto pairs = QueryPairs(text);
  EXPECT_EQ(pairs.at("loc"), "Asia%2FShanghai");  // the caller's own value wins
  EXPECT_EQ(pairs.at("x y"), "a%20b");            // keys stay as they are
  EXPECT_EQ(pairs.at("parseTime"), "true");
}

TEST(DsnString, Postgres) {
  DSN d;
  d.Driver = "postgres";
  d.Host = "db.example";
  d.User = "u";
  d.Pass = "secret";
  d.Name = "n";
  auto [text, err] = tabula::String(d);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "host=db.example port=5432 user=u password=secret dbname=n sslmode=disable");
  // The caller's sslmode replaces the default instead of standing beside it. The parameters follow
  // in key order, app before sslmode, and the value a/b c is not escaped here as it would be for
  // mysql.
  d.Params = std::map<std::string, std::string>{{"sslmode", "require"}, {"app", "a/b c"}};
  EXPECT_EQ(tabula::String(d).first,
            "host=db.example port=5432 user=u password=secret dbname=n app=a/b c sslmode=require");
}

// String and Connect must give the same refusal. An empty host needs no user, so the last case
// gets as far as the driver check.
TEST(DsnString, Refusals) {
  struct Case {
    std::string driver, host, user, want;
  } cases[] = {
      {"mysql", "db.example", "", "invalid DSN: missing 'user'"},
      {"oracle", "db.example", "", "invalid DSN: missing 'user'"},  // user is checked first
      {"oracle", "db.example", "u", "invalid DSN: unknown driver 'oracle'"},
      {"", "", "", "invalid DSN: unknown driver ''"},
  };
  for (const Case& c : cases) {
    DSN d;
    d.Driver = c.driver;
    d.Host = c.host;
    d.User = c.user;
    auto [text, err] = tabula::String(d);
    EXPECT_EQ(err.Text(), c.want) << c.driver << " " << c.host;
    EXPECT_EQ(text, "");
    EXPECT_EQ(tabula::Connect(d).second.Text(), c.want);
  }
  for (const std::string local : {"127.0.0.1", "localhost", "::1", ""}) {
    DSN d;
    d.Driver = "mysql";
    d.Host = local;
    EXPECT_FALSE(tabula::String(d).second) << local;
  }
}

TEST(DsnConnect, RefusesWhatItCannotServeAndOpensLazily) {
  DSN d;
  // No host is set, so the missing user passes and the driver is what Connect refuses, though
  // String does write postgres texts.
  d.Driver = "postgres";
  EXPECT_EQ(tabula::Connect(d).second.Text(), "invalid DSN: unsupported driver 'postgres'");
  d.Driver = "mysql";
  d.Params = std::map<std::string, std::string>{{"multiStatements", "true"}};
  EXPECT_EQ(tabula::Connect(d).second.Text(),
            "invalid DSN: unsupported parameter 'multiStatements'");
  d.Params = std::map<std::string, std::string>{{"readTimeout", "soon"}};
  EXPECT_EQ(tabula::Connect(d).second.Text(),
            "invalid DSN: invalid value 'soon' of parameter 'readTimeout'");

  // Nothing listens on port 1: the pool opens, the first statement fails.
  d.Params = std::map<std::string, std::string>{{"timeout", "2s"}, {"charset", "utf8mb4"}};
  d.Port = 1;
  d.Ctrl = tabula::ConnCtrl{std::chrono::hours(1), 7, 3, std::chrono::minutes(5)};
  auto [db, err] = tabula::Connect(d);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Stats().max_open, 7);
  // Connect has opened no connection yet; the attempt comes with Exec, and its failure must not
  // leave one counted as open.
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_THROW(db->Exec("SELECT 1"), tabula::SqlFailure);
  EXPECT_EQ(db->Stats().open, 0);
}

}  // namespace
