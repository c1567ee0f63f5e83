/*
 * Checks the service's database access twice: first the DSN built from a loaded configuration,
 * which needs no server, then the pool GetDB opens, which does. Each test writes a YAML file into
 * its own temporary directory and loads it. The database functions take no arguments and must
 * reflect that load, so Load has to come first.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfg/cfg.h"
#include "support/db/test_db.h"

namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/database_test.XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array rather than a pointer to a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Base() const {
    return "self_addr: a\ntoken_seed: 00112233445566778899aabbccddeeff\n";
  }
  // Loads text as the configuration; returns the error text ("" on success).
  std::string Load(const std::string& text) {
    const std::string path = dir_ + "/conf.yaml";
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // LoadConfig reads it.
    std::ofstream(path) << text;
    return cfg::LoadConfig(path).Text();
  }

  std::string dir_;
};

TEST_F(DatabaseTest, DatabaseDescription) {
  ASSERT_EQ(Load(Base() + "db_pass: pw\n"), "");
  tabula::DSN d = database::dbDSN();
  EXPECT_EQ(tabula::String(d).first,
            "vantor:pw@tcp(127.0.0.1:3306)/vantor?loc=Local&parseTime=true");
  ASSERT_TRUE(d.Ctrl);
  EXPECT_EQ(d.Ctrl->Lifetime, std::chrono::seconds(180));
  EXPECT_EQ(d.Ctrl->MaxOpen, 32);
  EXPECT_EQ(d.Ctrl->MaxIdel, 8);
  EXPECT_EQ(d.Ctrl->IdleTime, std::chrono::seconds(120));
  // This text has no db_pass, and the DSN expected below has no ":pw": a second load must not keep
  // the first one's values. An IPv6 host gains brackets.
  ASSERT_EQ(Load(Base() + "db_host: '::1'\n"), "");
  EXPECT_EQ(tabula::String(database::dbDSN()).first,
            "vantor@tcp([::1]:3306)/vantor?loc=Local&parseTime=true");
}

TEST_F(DatabaseTest, GetDBOpensOneSharedPool) {
  const auto addr = support::DbAddressFromEnv();
  if (!addr) {
    if (support::InCi()) FAIL() << "VANTOR_TEST_DB_* not set";
    GTEST_SKIP() << "no test database";
  }
  // The configuration below passes on only host and password, so port and user must already match.
  if (addr->port != 3306 || addr->user != "vantor") GTEST_SKIP() << "server not on 3306/vantor";
  const support::ServiceDatabaseLock lock(addr->host);
  ASSERT_EQ(Load(Base() + "db_host: '" + addr->host + "'\ndb_pass: '" + addr->password + "'\n"),
            "");
  auto [db, err] = database::GetDB();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(db, nullptr);
  std::string user, schema;
  ASSERT_TRUE(db->QueryRow("SELECT CURRENT_USER(), DATABASE()").Scan(user, schema));
  EXPECT_EQ(user.substr(0, user.find('@')), "vantor");
  EXPECT_EQ(schema, "vantor");
  EXPECT_EQ(db->Stats().max_open, 32);
  EXPECT_EQ(database::GetDB().first, db);
}

}  // namespace
