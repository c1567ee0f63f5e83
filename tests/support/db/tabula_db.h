// The code under test's own way into a test's schema: connection options and a tabula handle
// for a DbAddress (typically DbTest::address()). The caller owns the handle; it raises as
// tabula does.
#pragma once

#include <memory>

#include "platform/mysql/pool.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace support {

// Options that log in as address says, in its database.
platform::mysql::Options MysqlOptions(const DbAddress& address);

// A tabula handle on address's database with the given pool limits.
std::unique_ptr<tabula::DB> OpenDb(const DbAddress& address,
                                   platform::mysql::PoolOptions limits = {});

}  // namespace support
