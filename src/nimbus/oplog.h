// The operation log: what users did in the client applications, one row per operation item,
// with an index table that finds rows again by the values of chosen item members (device
// serials, network identifiers).
//
// `InitOpLogger` runs once at service start: it remembers the log table's name (the index
// table is that name plus "_idx"), creates both tables when missing and builds the purge task
// that the caller starts and keeps for the life of the process. Until a name is remembered,
// submissions store nothing. Submissions and queries may run from any thread at once; each
// submission is one transaction, stored whole or not at all. The remembered name is guarded; the
// database handle must outlive every call and the purge task.
//
// Failures: `InitOpLogger` and `Submit` return theirs (logged with the call stack); the
// queries and `PurgeOpLog` raise what the database raises.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"

namespace nimbus {

// One row of a query result: member names to texts.
using OpLogRow = std::map<std::string, std::string>;

// One submission of operation items.
struct OpLog {
  std::string Name;                   // the operator's name
  std::string CliAddr;                // the client's IP address
  std::vector<platform::Json> Props;  // the items, JSON objects
  std::uint64_t UserID = 0;           // the operator's account number

  // Stores the items in one transaction. Per item: an "action" that is the empty text skips
  // it; any other action is stored (an absent one as NULL, which the table refuses, so the
  // whole submission fails). "timestamp" (read as an integer) is the operation time when it
  // is 1 or more, else the submission's one clock reading. The other members are stored as a
  // JSON object. For each index key in order: an absent member gives an index row with NULL,
  // the empty text none, any other value a row with that value. Values bound as text: texts
  // as they are, numbers as their JSON text, booleans 1 or 0, null as NULL; an array or
  // object fails the submission. Returns none, or the failure (nothing of the submission is
  // stored). Stores nothing and returns none before InitOpLogger.
  gavel::Error Submit(tabula::DB& db, const std::vector<std::string>& indexKeys) const;
};

// The deepest stored members the database's JSON check takes, the object itself counted as
// one level: MariaDB refuses 32 levels and more, MySQL 8 more than 100.
inline constexpr int kOpLogMaxDepth = 31;

// Whether the members of item that Submit stores (all but "action" and "timestamp") nest at
// most kOpLogMaxDepth levels. item is a JSON object.
bool OpLogStorable(const platform::Json& item);

// The purge task "oplog-purge", built stopped: a pass at its start, then one every period.
// Whoever starts it owns it and stops it (the service's task list); db must outlive it.
std::unique_ptr<platform::PeriodicTask> NewOpLogPurge(
    tabula::DB& db, int keepDays, std::chrono::seconds period = std::chrono::hours(1));

// Remembers table (a plain identifier of at most 60 characters, else refused before anything
// is remembered), creates the log and index tables when missing and builds the purge task
// with keepDays, for the caller to start. Returns the task, or null and the failure
// (logged); the name stays remembered when only the creation failed.
std::pair<std::unique_ptr<platform::PeriodicTask>, gavel::Error> InitOpLogger(
    tabula::DB& db, std::string_view table, int keepDays);

// One purge pass in one transaction: the log rows stored more than keepDays days ago, then
// every index row whose log row is gone. Raises on failure (rolled back).
void PurgeOpLog(tabula::DB& db, int keepDays);

// The rows that owner (when not 0) submitted or that are indexed under a network owner owns
// or under the serial of a node in one, narrowed to actions and targets (index values) when
// given and to operation times before `before` when it is above 0; newest first, at most
// limit. No condition at all gives an empty list without a query. Each row is its stored
// members with "id", "oper_id", "oper_name", "action", "cli_addr" and "timestamp" set from
// the columns; a row whose stored members are not all texts is left out.
std::vector<OpLogRow> QryOpLog(tabula::Operator& db, std::uint64_t owner,
                               const std::vector<std::string>& targets,
                               const std::vector<std::string>& actions, std::int64_t before,
                               std::int64_t limit);

// The dashboard's page: the number of rows matching targets and actions (all rows when
// neither is given) and the page at offset of at most limit of them, newest first. Each row
// holds "oper_id", "oper_name", "action", "cli_addr", "timestamp" and "args", the stored
// members as "key:value" joined by ";" (the fixed names left out). Rows whose stored members
// are not all texts are counted but not listed.
std::pair<std::int64_t, std::vector<OpLogRow>> QryOpLogX(tabula::Operator& db,
                                                         const std::vector<std::string>& targets,
                                                         const std::vector<std::string>& actions,
                                                         std::int64_t limit, std::int64_t offset);

}  // namespace nimbus
