/*
 * Copies a test's address field by field into connection options, so the code under test logs in
 * to the same schema as the fixture.
 */
#include "support/db/tabula_db.h"

namespace support {

platform::mysql::Options MysqlOptions(const DbAddress& address) {
  platform::mysql::Options o;
  o.host = address.host;
  o.port = address.port;
  o.user = address.user;
  o.password = address.password;
  o.database = address.database;
  return o;
}

std::unique_ptr<tabula::DB> OpenDb(const DbAddress& address, platform::mysql::PoolOptions limits) {
  return std::make_unique<tabula::DB>(MysqlOptions(address), limits);
}

}  // namespace support
