// The paging rule of every paged list: a page number from 1 and a page size become the
// values of " LIMIT ? OFFSET ?". Page numbers come from callers, so the offset is computed
// without overflow: one past the 64-bit range reads as the largest offset (a page past
// every row), never as a wrapped one. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>

namespace tabula {

// The values bound to kPageSql.
struct Page {
  std::int64_t limit = 10;
  std::int64_t offset = 0;
};
inline constexpr char kPageSql[] = " LIMIT ? OFFSET ?";

// limit and limit × (page − 1); a page below 2 is the first.
Page PageOf(std::int64_t page, std::int64_t limit);

}  // namespace tabula
