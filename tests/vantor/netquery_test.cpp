// Network counts against the database, and the schema files' lookup order and confinement.
#include "vantor/netquery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Compares the compact JSON text that NetQuery and NetSchema produce with exact expected strings.
// The database fixture seeds a few networks of two owners and hands NetQuery its own handle. The
// file fixture gives each test a fresh temporary directory, which Put fills and Get reads back as
// text. The two fixtures share no state, and within a schema test the order of the Put calls
// matters, since each one changes what later lookups find.
class NetQueryTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one must leave too before
    // it uses db().
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/network.sql") db().Exec(f.text);
    }
    db().Exec(
        "INSERT INTO network (name,owner,created,updated) VALUES"
        " ('B:1',1000042,0,0),('B:2',1000042,0,0),('B:3',1000043,0,0)");
    handle_ = support::OpenDb(address());
  }
  std::unique_ptr<tabula::DB> handle_;
};

TEST_F(NetQueryTest, CountsByNetFirstThenOwner) {
  struct Case {
    const char* net;
    const char* owner;
    const char* want;
  };
  // B:1 belongs to 1000042, so pairing it with 1000043 would count 0 if both filters applied; 1
  // shows that the owner is ignored. B:9 with 1000042 gives 0, not 2, so an unmatched net does not
  // fall back to the owner.
  for (const Case& c : {
           Case{"", "", R"({"total":3})"},
           Case{"B:1", "", R"({"total":3,"count":1})"},
           Case{"B:9", "", R"({"total":3,"count":0})"},
           Case{"B:1", "1000043", R"({"total":3,"count":1})"},  // net wins
           Case{"B:9", "1000042", R"({"total":3,"count":0})"},
           Case{"", "1000042", R"({"total":3,"count":2})"},
           Case{"", "7", R"({"total":3,"count":0})"},
           Case{"B:1' OR '1'='1", "", R"({"total":3,"count":0})"},
       }) {
    EXPECT_EQ(platform::WriteJson(NetQuery(*handle_, c.net, c.owner)), c.want)
        << c.net << " / " << c.owner;
  }
}

class NetSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/netschema_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Put(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // lookup; a second Put replaces the old content.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // The schema as written text, "none" when there is no file.
  std::string Get(std::uint64_t account, std::string_view fn) {
    const auto doc = NetSchema(dir_, account, fn);
    return doc ? platform::WriteJson(*doc) : "none";
  }
  std::string dir_;
};

TEST_F(NetSchemaTest, AccountFileThenNamedThenDefault) {
  EXPECT_EQ(Get(42, ""), "none");
  Put("net_schema.json", R"({"s":"default"})");
  Put("other.json", R"({"s":"other"})");
  EXPECT_EQ(Get(42, ""), R"({"s":"default"})");
  EXPECT_EQ(Get(42, "other"), R"({"s":"other"})");
  EXPECT_EQ(Get(42, "missing"), "none") << "a named schema does not fall back to the default";
  Put("42.json", R"({"s":"mine"})");
  EXPECT_EQ(Get(42, "other"), R"({"s":"mine"})");
  EXPECT_EQ(Get(43, "other"), R"({"s":"other"})");
  // Read anew every time.
  Put("42.json", R"({"s":"edited"})");
  EXPECT_EQ(Get(42, ""), R"({"s":"edited"})");
}

TEST_F(NetSchemaTest, NamesAreConfinedToTheDirectory) {
  // These files sit where the refused names would lead once ".json" is appended: "." gives
  // "..json" and ".." gives "...json". A "none" below therefore comes from the name, not from an
  // absent file.
  Put("sub/x.json", "{}");
  Put("..json", "{}");
  Put("...json", "{}");
  Put("....json", "{}");
  // A path cut at the NUL in "conf\0" would open this file.
  Put("conf", R"({"db_pass":"x"})");
  Put("sub/net_schema.json", "{}");
  fs::create_directories(dir_ + "-sibling");
  std::ofstream(dir_ + "-sibling/y.json") << "{}";
  for (const std::string& fn :
       {std::string("sub/x"), std::string("sub\\x"), std::string("."), std::string(".."),
        std::string("../" + fs::path(dir_).filename().string() + "-sibling/y"),
        std::string("conf\0", 5), std::string("/etc/hostname")}) {
    EXPECT_FALSE(PlainSchemaName(fn)) << fn;
    EXPECT_EQ(Get(42, fn), "none") << fn;
  }
  EXPECT_TRUE(PlainSchemaName("..."));
  EXPECT_EQ(Get(42, "..."), "{}");
  // The sibling lies outside dir_, so TearDown does not remove it.
  fs::remove_all(dir_ + "-sibling");
}

TEST_F(NetSchemaTest, DocumentsOfAnyShapeKeepTheirNumbers) {
  // The value of b exceeds the signed 64-bit maximum but fits unsigned; a double would lose its
  // last digits.
  Put("net_schema.json", R"({"b": 12345678901234567890, "a": 1.5, "c": 42, "d": [1, 2.0, -3]})");
  const auto doc = NetSchema(dir_, 1, "");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["c"].is_number_integer());
  EXPECT_TRUE((*doc)["d"][1].is_number_float());
  EXPECT_EQ(platform::WriteJson(*doc), R"({"a":1.5,"b":12345678901234567890,"c":42,"d":[1,2,-3]})");
  Put("net_schema.json", R"([1,"x",null])");
  EXPECT_EQ(Get(1, ""), R"([1,"x",null])");
}

TEST_F(NetSchemaTest, UnreadableOrMalformedFilesAreFailures) {
  Put("net_schema.json", "{not json");
  try {
    NetSchema(dir_, 1, "");
    ADD_FAILURE() << "no failure";
  } catch (const gavel::Failure& f) {
    // rfind from position 0 matches only a prefix, so the message must start with the file's path.
    EXPECT_EQ(std::string(f.what()).rfind(dir_ + "/net_schema.json: ", 0), 0u) << f.what();
  }
  // An account "file" that exists but is a directory does not fall back to the named one.
  Put("net_schema.json", "{}");
  fs::create_directories(dir_ + "/7.json");
  EXPECT_THROW(NetSchema(dir_, 7, ""), gavel::Failure);
  EXPECT_EQ(Get(8, ""), "{}");
}

}  // namespace
}  // namespace vantor
