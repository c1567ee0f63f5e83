/*
 * Checks ask, which prints a prompt, reads one line, returns it without its line end, and scans
 * its words into the targets given. Words beyond the targets are ignored, and a word that is no
 * unsigned number, such as "-1" or "12a", gives 0.
 */
#include "vantor/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gavel/gavel.h"

namespace vantor {
namespace {

TEST(AskTest, ReadsOneLineAndScansItsWords) {
  const struct {
    std::string typed;
    std::string line;  // what ask returns
    std::string text;
    std::uint64_t number;
  } cases[] = {
      {"B:1 42 more\nnext\n", "B:1 42 more", "B:1", 42},
      {"  B:2\t 7  \n", "  B:2\t 7  ", "B:2", 7},
      {"B:3 seven\n", "B:3 seven", "B:3", 0},
      {"B:4 -1\n", "B:4 -1", "B:4", 0},
      {"B:5 12a\n", "B:5 12a", "B:5", 0},
      {"B:6\r\n", "B:6", "B:6", 0},
      {"B:7 8", "B:7 8", "B:7", 8},  // the last line of the input needs no line end
      {"\n", "", "", 0},
      {"", "", "", 0},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.typed);
    std::ostringstream out;
    // Both targets start with other values, so an empty line or an ended input must be seen to
    // reset them.
    std::string text = "old";
    std::uint64_t number = 99;
    EXPECT_EQ(ask(in, out, "请输入", {&text, &number}), c.line) << c.typed;
    EXPECT_EQ(out.str(), "请输入: ");
    EXPECT_EQ(text, c.text) << c.typed;
    EXPECT_EQ(number, c.number) << c.typed;
  }
}

TEST(AskTest, LinesAreBoundedTo64KiB) {
  // The line end does not count towards the limit: 65536 letters pass, 65537 throw.
  std::istringstream fits(std::string(64 * 1024, 'a') + "\nnext\n");
  std::ostringstream out;
  EXPECT_EQ(ask(fits, out, "p").size(), 64u * 1024);
  EXPECT_EQ(ask(fits, out, "p"), "next");
  std::istringstream longer(std::string(64 * 1024 + 1, 'a') + "\n");
  EXPECT_THROW(ask(longer, out, "p"), gavel::Failure);
}

}  // namespace
}  // namespace vantor
