// A database handle on the fixture's private schema, for the code under test.
#pragma once

#include <memory>

#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace schema_test {

inline std::unique_ptr<tabula::DB> OpenDB(const support::DbAddress& a) {
  platform::mysql::Options o;
  o.host = a.host;
  o.port = a.port;
  o.user = a.user;
  o.password = a.password;
  o.database = a.database;
  return std::make_unique<tabula::DB>(o);
}

}  // namespace schema_test
