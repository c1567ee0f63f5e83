/*
 * Checks the SQL files built into the program and the walk that hands them to a callback. One
 * ordered name list serves both: embedded texts are compared with the source tree, and the walk is
 * compared with the embedded texts and with the lines it prints to stdout.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace schema {
namespace {

// A new schema file needs its entry here, in sorted place. The view in tv.sql reads telemetry, so
// it has to follow that table.
const std::vector<std::string> kOrder = {
    "device.sql",        "netstat.sql", "network.sql",   "node.sql",   "stats_status.sql",
    "stats_traffic.sql", "syslog.sql",  "telemetry.sql", "tokens.sql", "tv.sql"};

// The embedded bytes are the plain files' bytes, and every file is there.
TEST(FilesTest, EmbedsTheSourceFilesVerbatim) {
  ASSERT_EQ(Files().size(), kOrder.size());
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    const File& f = Files()[i];
    EXPECT_EQ(f.name, "schema/" + kOrder[i]);
    // Binary mode prevents newline translation, so the comparison is byte for byte.
    std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/src/" + std::string(f.name),
                     std::ios::binary);
    ASSERT_TRUE(in) << f.name;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(f.text, want.str()) << f.name;
  }
}

TEST(ProcTest, WalksInFileNameOrderAndPrintsEachFile) {
  // These are views, not copies, so the texts must outlive the walk.
  std::vector<std::string_view> seen;
  testing::internal::CaptureStdout();
  proc("schema", [&](std::string_view text) { seen.push_back(text); });
  const std::string out = testing::internal::GetCapturedStdout();

  std::string want;
  for (const std::string& name : kOrder) want += "init table: " + name + "\n";
  EXPECT_EQ(out, want);
  ASSERT_EQ(seen.size(), kOrder.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], Files()[i].text);
  EXPECT_TRUE(seen.back().starts_with("CREATE OR REPLACE VIEW `tv`"));
}

TEST(ProcTest, OtherFoldersAndFailures) {
  int calls = 0;
  testing::internal::CaptureStdout();
  proc("nothing", [&](std::string_view) { ++calls; });
  proc("schem", [&](std::string_view) { ++calls; });  // a prefix of a folder name is no folder
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(calls, 0);

  // A raise ends the walk after the failing file.
  testing::internal::CaptureStdout();
  // The trailing slash names the same folder as plain "schema".
  EXPECT_THROW(proc("schema/",
                    [&](std::string_view) {
                      if (++calls == 2) throw std::runtime_error("refused");
                    }),
               std::runtime_error);
  // The second file's line is there although its callback threw, so each line is printed before
  // the callback runs.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "init table: device.sql\ninit table: netstat.sql\n");
}

}  // namespace
}  // namespace schema
