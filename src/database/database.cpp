/*
 * Opens one shared database handle on first demand, with host and password from the configuration
 * record, which must therefore be loaded before the first call.
 */
#include "database/database.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cfg/cfg.h"

namespace database {

// For callers that cannot go on without a database: a failed connection trips the assertion
// instead of being returned.
tabula::DB& MainDb() {
  auto [db, err] = GetDB();
  gavel::Assert(err);
  return *db;
}

tabula::DSN dbDSN() {
  const cfg::config& c = cfg::Get();
  tabula::DSN d;
  d.Driver = "mysql";
  d.Host = c.db_host;
  d.Port = 3306;
  d.User = "vantor";
  d.Pass = c.db_pass;
  d.Name = "vantor";
  d.Params = std::map<std::string, std::string>{{"loc", "Local"}, {"parseTime", "true"}};
  d.Ctrl = tabula::ConnCtrl{std::chrono::seconds(180), 32, 8, std::chrono::seconds(120)};
  return d;
}

std::pair<tabula::DB*, gavel::Error> GetDB() {
  static std::mutex mu;
  static std::unique_ptr<tabula::DB> db;  // guarded by mu until set, then kept for good
  const std::lock_guard lock(mu);
  if (!db) {
    // The lock is held while connecting, so simultaneous first callers wait for one attempt. A
    // failure leaves db null and the next call tries again.
    auto [opened, err] = tabula::Connect(dbDSN());
    if (err) return {nullptr, err};
    db = std::move(opened);
  }
  return {db.get(), gavel::Error()};
}

}  // namespace database
