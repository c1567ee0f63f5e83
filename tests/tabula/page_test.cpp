// The paging rule: the offset of a page, saturated where the product leaves the 64-bit range.
#include "tabula/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

TEST(PageOfTest, LimitAndOffset) {
  struct Case {
    std::int64_t page, limit, offset;
  };
  for (const Case& c :
       {Case{1, 10, 0}, Case{0, 10, 0}, Case{3, 7, 14}, Case{2, 100, 100},
        Case{kMaxOffset, 100, kMaxOffset}, Case{kMaxOffset / 50, 100, kMaxOffset},
        // 3 × 6148914691236517206 wraps to 2 in 64 bits.
        Case{6148914691236517207, 3, kMaxOffset}, Case{kMaxOffset, 1, kMaxOffset - 1}}) {
    const tabula::Page p = tabula::PageOf(c.page, c.limit);
    EXPECT_EQ(p.limit, c.limit) << c.page;
    EXPECT_EQ(p.offset, c.offset) << c.page;
  }
}

}  // namespace
