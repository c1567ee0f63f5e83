/*
 * Turns a page number into a row offset: page 3 of limit 10 skips 20.
 */
#include "tabula/page.h"

#include <limits>

namespace tabula {

Page PageOf(std::int64_t page, std::int64_t limit) {
  Page p{limit, 0};
  if (page > 1 && __builtin_mul_overflow(limit, page - 1, &p.offset))
    p.offset = std::numeric_limits<std::int64_t>::max();
  return p;
}

}  // namespace tabula
