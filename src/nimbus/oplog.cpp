/*
 * Keeps an operation log in two tables: one row per operation, and an "_idx" table that ties index
 * values to those rows for lookup by target. InitOpLogger remembers the table name, creates both
 * tables and returns the purge task; the other calls take the name from that shared slot. Submit
 * prepares its values in memory, then writes log rows and index rows in one transaction, because
 * index rows need the ids the log rows received. The two queries build their conditions with
 * Where, drop rows StoredMembers cannot read and return the rest newest first.
 */
#include "nimbus/oplog.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/printf/printf.h"
#include "nimbus/util.h"
#include "platform/clock/clock.h"
#include "tabula/multirow.h"

namespace nimbus {
namespace {

using platform::Json;
using tabula::Value;

constexpr std::size_t kMaxTableName = 60;  // room for "_idx" within MySQL's 64

// The remembered log table; written by InitOpLogger, read by every call.
struct TableSlot {
  std::mutex mu;
  std::string name;  // guarded by mu
};

TableSlot& Slot() {
  static TableSlot slot;
  return slot;
}

// Returns a copy, so the lock is released before the caller runs SQL with the name.
std::string Table() {
  TableSlot& s = Slot();
  const std::lock_guard lock(s.mu);
  return s.name;
}

// For calls that make no sense without a table; Submit uses Table instead and treats an empty name
// as logging switched off.
std::string RequireTable() {
  std::string table = Table();
  gavel::Assert(!table.empty(), "oplog: InitOpLogger has not run");
  return table;
}

// Two times are kept: `timestamp` comes from the submitted item and orders the queries, while
// `created` is set by the server and decides when PurgeOpLog deletes the row.
std::string CreateLogSql(const std::string& t) {
  return platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS `%s` (\n"
      "  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',\n"
      "  `oper_id` bigint NOT NULL COMMENT '操作者ID',\n"
      "  `oper_name` varchar(255) NOT NULL COMMENT '操作者昵称',\n"
      "  `action` varchar(128) NOT NULL COMMENT '操作名称',\n"
      "  `cli_addr` varchar(64) NOT NULL DEFAULT '' COMMENT '远端IP地址',\n"
      "  `props` json DEFAULT NULL COMMENT '属性',\n"
      "  `timestamp` bigint NOT NULL COMMENT '操作时间戳（毫秒级）',\n"
      "  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
      "  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE "
      "CURRENT_TIMESTAMP(3),\n"
      "  PRIMARY KEY (`id`),\n"
      "  KEY `oper_id` (`oper_id`),\n"
      "  KEY `action` (`action`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci "
      "COMMENT='操作记录'",
      t);
}

// No foreign key links oplog_id to the log table, so deleting log rows leaves index rows behind
// until PurgeOpLog's second statement removes them.
std::string CreateIndexSql(const std::string& t) {
  return platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS `%s_idx` (\n"
      "  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',\n"
      "  `oplog_id` bigint NOT NULL COMMENT '操作记录ID',\n"
      "  `idx` varchar(255) DEFAULT NULL COMMENT '索引值',\n"
      "  PRIMARY KEY (`id`),\n"
      "  KEY `idx` (`idx`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci "
      "COMMENT='操作记录索引'",
      t);
}

// A member value bound into a text column. Raises for arrays and objects.
Value TextValue(std::string_view member, const Json& v) {
  // Null becomes SQL NULL, true becomes "1", and the number 42 becomes the text "42".
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Value();
    case Json::value_t::string:
      return Value(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return Value(std::string(v.get<bool>() ? "1" : "0"));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Value(platform::WriteJson(v));
    default:
      gavel::Raise(platform::Sprintf("oplog: %s value of '%s' cannot be stored as text",
                                     v.type_name(), member));
  }
}

std::int64_t NowMillis() { return platform::SystemClock().NowMs(); }

// "?" and ",?" for every further item.
std::string Placeholders(std::size_t n) {
  // 3 gives "?,?,?". 0 would still give one "?", so callers must leave out the condition when
  // their list is empty.
  std::string out = "?";
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The conditions of a query with their arguments, in the order they were added.
struct Where {
  std::vector<std::string> conds;
  std::vector<Value> args;

  void Actions(const std::vector<std::string>& actions) {
    // An empty list means no restriction on the action, not "match nothing"; Targets treats its
    // list the same way.
    if (actions.empty()) return;
    conds.push_back("action IN (" + Placeholders(actions.size()) + ")");
    args.insert(args.end(), actions.begin(), actions.end());
  }
  void Targets(const std::string& table, const std::vector<std::string>& targets) {
    if (targets.empty()) return;
    conds.push_back("id IN (SELECT oplog_id FROM " + table + "_idx WHERE idx IN (" +
                    Placeholders(targets.size()) + "))");
    args.insert(args.end(), targets.begin(), targets.end());
  }
  // Starts with a space so that it can be appended straight to a table name, and is empty when
  // there are no conditions.
  std::string Sql() const { return conds.empty() ? "" : " WHERE " + Join(conds, " AND "); }
};

// The stored members of a row when they are all texts (null reads as the empty text).
std::optional<OpLogRow> StoredMembers(const tabula::Record& r) {
  const auto [text, present] = r.NStr("props");
  if (!present) return std::nullopt;
  Json props;
  try {
    props = platform::ParseOwnJson(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!props.is_object()) return std::nullopt;
  OpLogRow out;
  for (const auto& [key, v] : props.items()) {
    if (v.is_null()) {
      out[key] = "";
    } else if (v.is_string()) {
      out[key] = v.get<std::string>();
    } else {
      // One member that is neither text nor null rejects the whole row: {"a":"x","n":5} gives
      // nothing, and the queries then skip that row.
      return std::nullopt;
    }
  }
  return out;
}

// Compares as numbers, because as text "9" would sort above "10". Rows with equal timestamps keep
// the order the database gave them. Each row must already have its "timestamp" entry, or at()
// throws.
void NewestFirst(std::vector<OpLogRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const OpLogRow& a, const OpLogRow& b) {
    return tabula::ParseInt(a.at("timestamp")) > tabula::ParseInt(b.at("timestamp"));
  });
}

// The levels of arrays and objects in v, v itself counted.
int Depth(const Json& v) {
  // A plain value is 0, [] is 1 and {"a":[1]} is 2.
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const Json& item : v) inner = std::max(inner, Depth(item));
  return inner + 1;
}

}  // namespace

bool OpLogStorable(const Json& item) {
  int inner = 0;
  // Leaves out the two members that Submit moves into columns of their own, since they are not
  // part of the stored JSON. The 1 added below is the item object itself, so
  // {"action":"x","a":[1]} counts as 2.
  for (const auto& [key, value] : item.items())
    if (key != "action" && key != "timestamp") inner = std::max(inner, Depth(value));
  return inner + 1 <= kOpLogMaxDepth;
}

gavel::Error OpLog::Submit(tabula::DB& db, const std::vector<std::string>& indexKeys) const {
  const std::string table = Table();
  // Without a table the submission does nothing and reports no error, so callers need not know
  // whether logging was set up.
  if (table.empty()) return {};
  return gavel::Catch([&] {
    // Every value is made before the transaction, so that one that cannot be stored fails
    // the submission before anything is written.
    const std::int64_t now = NowMillis();
    struct Row {
      Value action;
      std::string props;
      std::int64_t ts = 0;
      std::size_t bytes = 0;
    };
    struct IndexRow {
      // A position instead of an id, because ids exist only after the log rows are inserted; the
      // transaction below translates it.
      std::size_t row;  // in rows
      Value idx;
      std::size_t bytes = 0;
    };
    std::vector<Row> rows;
    std::vector<IndexRow> index;
    // Room for every item up front, so the reference to the newest row stays valid while it is
    // filled.
    rows.reserve(Props.size());
    for (const Json& item : Props) {
      gavel::Assert(item.is_object(), "oplog: item is not an object");
      Json rest = item;
      Row& row = rows.emplace_back();
      if (const auto it = rest.find("action"); it != rest.end()) {
        // An item whose action is the empty text is left out. The row just added has to go too, or
        // the positions stored in index would point at the wrong rows.
        if (it->is_string() && it->get_ref<const std::string&>().empty()) {
          rows.pop_back();
          continue;
        }
        row.action = TextValue("action", *it);
        row.bytes += it->is_string() ? it->get_ref<const std::string&>().size() : 0;
        rest.erase(it);
      }
      if (const auto it = rest.find("timestamp"); it != rest.end()) {
        row.ts = AnyInt(*it).first;  // 0 when it does not convert
        rest.erase(it);
      }
      // A missing, unconvertible, zero or negative time is replaced by the time of submission.
      if (row.ts < 1) row.ts = now;
      // Written after action and timestamp were taken out, so neither is stored twice.
      row.props = platform::WriteJson(platform::SortKeys(rest));
      // An estimate of the row's share of the statement, texts plus a fixed allowance, used to cut
      // the insert into chunks.
      row.bytes += row.props.size() + Name.size() + CliAddr.size() + 32;
      // Three outcomes per key: a missing member gives an index row with NULL, an empty text gives
      // no index row, and another value is stored as text. With keys serial, net and user, the
      // item {"serial":"A1","net":""} gets two index rows, "A1" and NULL.
      for (const std::string& key : indexKeys) {
        const auto it = rest.find(key);
        if (it == rest.end()) {
          index.push_back({rows.size() - 1, Value(), 16});
          continue;
        }
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        const std::size_t bytes = it->is_string() ? it->get_ref<const std::string&>().size() : 24;
        index.push_back({rows.size() - 1, TextValue(key, *it), bytes + 16});
      }
    }
    // When all items were left out there is nothing to write, so no transaction is opened.
    if (rows.empty()) return;

    // A multi-row insert of n rows is a "simple insert": its rows get n consecutive
    // auto-increment values in every lock mode, the first of which LAST_INSERT_ID() gives,
    // spaced by the server's auto_increment_increment.
    const tabula::rowTexts insertRows([&](std::size_t n) {
      std::string sql =
          "INSERT INTO " + table + " (oper_id,oper_name, action,cli_addr,props,timestamp) VALUES ";
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",(?,?,?,?,?,?)" : "(?,?,?,?,?,?)";
      return sql;
    });
    const tabula::rowTexts insertIndex([&](std::size_t n) {
      std::string sql = "INSERT INTO " + table + "_idx (oplog_id,idx) VALUES ";
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",(?,?)" : "(?,?)";
      return sql;
    });
    // Both tables are written in one transaction, so that log rows are not committed without their
    // index rows.
    tabula::Begin(db, [&](tabula::Tx& tx) {
      // Needed to work out the ids: with a first id of 101 and a step of 2, three rows get 101,
      // 103 and 105.
      std::int64_t step = 1;
      gavel::Assert(tabula::Scan(tx.QueryRow("SELECT @@auto_increment_increment"), step));
      std::vector<std::int64_t> ids(rows.size());
      std::vector<Value> args;
      tabula::inExactChunks(
          rows.size(), [&](std::size_t i) { return rows[i].bytes; },
          [&](std::size_t at, std::size_t count) {
            // The vector is reused between chunks and must be emptied, or the arguments would
            // outnumber the placeholders.
            args.clear();
            for (std::size_t i = at; i < at + count; ++i) {
              const Row& r = rows[i];
              // The order here must match the column list in insertRows, as nothing but position
              // links the two.
              for (Value v : {Value(UserID), Value(Name), r.action, Value(CliAddr), Value(r.props),
                              Value(r.ts)})
                args.push_back(std::move(v));
            }
            const tabula::Result res = tabula::ExecValues(tx, insertRows.Of(count), args);
            // The id arithmetic below assumes that the whole chunk was inserted; a smaller count
            // would tie index rows to ids that do not exist.
            gavel::Assert(tabula::RowsAffected(res) == static_cast<std::int64_t>(count),
                          "oplog: %d of %d rows stored", tabula::RowsAffected(res), count);
            // The first id restarts with each chunk, so i counts within the chunk while at + i is
            // the position among all rows.
            for (std::size_t i = 0; i < count; ++i)
              ids[at + i] = tabula::LastInsertId(res) + static_cast<std::int64_t>(i) * step;
          });
      // Runs once all ids are known, because its chunks are cut by index size and can span log
      // rows from several earlier chunks.
      tabula::inExactChunks(
          index.size(), [&](std::size_t i) { return index[i].bytes; },
          [&](std::size_t at, std::size_t count) {
            args.clear();
            for (std::size_t i = at; i < at + count; ++i) {
              args.emplace_back(ids[index[i].row]);
              args.push_back(index[i].idx);
            }
            tabula::ExecValues(tx, insertIndex.Of(count), args);
          });
    });
  });
}

std::unique_ptr<platform::PeriodicTask> NewOpLogPurge(tabula::DB& db, int keepDays,
                                                      std::chrono::seconds period) {
  // The task keeps a reference to db, so the handle must outlive it; keepDays is copied.
  return std::make_unique<platform::PeriodicTask>("oplog-purge", std::chrono::seconds(0),
                                                  platform::PeriodicTask::Every{period},
                                                  [&db, keepDays] { PurgeOpLog(db, keepDays); });
}

std::pair<std::unique_ptr<platform::PeriodicTask>, gavel::Error> InitOpLogger(
    tabula::DB& db, std::string_view table, int keepDays) {
  gavel::Error err = gavel::Catch([&] {
    // The length is checked here because the index table adds four characters: 60 + 4 is exactly
    // 64.
    gavel::Assert(PlainIdentifier(table) && table.size() <= kMaxTableName,
                  "InitOpLogger: invalid table name '%s'", table);
    const std::string name(table);
    {
      TableSlot& s = Slot();
      const std::lock_guard lock(s.mu);
      s.name = name;
    }
    tabula::Exec(db, CreateLogSql(name));
    tabula::Exec(db, CreateIndexSql(name));
  });
  // A failure gives no purge task, so the pointer may be used only when the error is empty.
  if (err) return {nullptr, err};
  return {NewOpLogPurge(db, keepDays), gavel::Error()};
}

void PurgeOpLog(tabula::DB& db, int keepDays) {
  const std::string table = RequireTable();
  tabula::Begin(db, [&](tabula::Tx& tx) {
    // Must come before the second statement, which finds index rows by their log row being gone;
    // in the other order, the index rows of this purge would stay until the next one.
    tabula::Exec(tx, "DELETE FROM " + table + " WHERE created<NOW()-INTERVAL ? DAY",
                 std::int64_t{keepDays});
    tabula::Exec(
        tx, "DELETE FROM " + table + "_idx WHERE oplog_id NOT IN (SELECT id FROM " + table + ")");
  });
}

std::vector<OpLogRow> QryOpLog(tabula::Operator& db, std::uint64_t owner,
                               const std::vector<std::string>& targets,
                               const std::vector<std::string>& actions, std::int64_t before,
                               std::int64_t limit) {
  // With no filter at all the answer is empty instead of the whole log. This is decided before
  // RequireTable, so such a call does not raise even when logging was never set up.
  if (owner == 0 && targets.empty() && actions.empty() && before <= 0) return {};
  const std::string table = RequireTable();
  Where where;
  // Matches rows indexed under a node in one of the owner's networks, rows indexed under such a
  // network's name, and rows the owner performed. That makes three placeholders for the same
  // number. The outer parentheses keep the OR inside this condition when others are joined with
  // AND.
  if (owner != 0) {
    where.conds.push_back(
        "(id IN (SELECT oplog_id FROM " + table +
        "_idx WHERE idx IN (SELECT serial FROM node WHERE network IN (SELECT name FROM network "
        "WHERE owner=?) UNION SELECT name FROM network WHERE owner=?)) OR oper_id=?)");
    where.args.insert(where.args.end(), {Value(owner), Value(owner), Value(owner)});
  }
  where.Actions(actions);
  where.Targets(table, targets);
  // The bound is exclusive, so passing the oldest timestamp of one page asks for strictly older
  // rows.
  if (before > 0) {
    where.conds.push_back("timestamp<?");
    where.args.emplace_back(before);
  }
  where.args.emplace_back(limit);
  tabula::Rows rows = tabula::QueryValues(
      db, "SELECT * FROM " + table + where.Sql() + " ORDER BY timestamp DESC LIMIT ?", where.args);
  std::vector<OpLogRow> out;
  tabula::FetchRow(rows, [&](const tabula::Record& r) {
    std::optional<OpLogRow> m = StoredMembers(r);
    // Returning true moves on to the next record. The limit was applied by the database, so
    // skipped rows can make the result shorter than limit.
    if (!m) return true;
    // Written after the stored members, so a member named like a column, such as "id", is replaced
    // by the column's value.
    for (const char* col : {"id", "oper_id", "oper_name", "action", "cli_addr", "timestamp"}) {
      (*m)[col] = r.Str(col);
    }
    out.push_back(std::move(*m));
    return true;
  });
  NewestFirst(out);
  return out;
}

std::pair<std::int64_t, std::vector<OpLogRow>> QryOpLogX(tabula::Operator& db,
                                                         const std::vector<std::string>& targets,
                                                         const std::vector<std::string>& actions,
                                                         std::int64_t limit, std::int64_t offset) {
  const std::string table = RequireTable();
  Where where;
  where.Targets(table, targets);
  where.Actions(actions);
  std::int64_t total = 0;
  // Counted before limit and offset are added, since both statements share the same arguments and
  // this one has no placeholders for them. The total also includes rows that StoredMembers
  // rejects, so the pages together can hold fewer rows than total.
  tabula::Scan(db.QueryRowValues({}, "SELECT COUNT(*) FROM " + table + where.Sql(), where.args),
               total);
  if (total == 0) return {0, {}};
  where.args.emplace_back(limit);
  where.args.emplace_back(offset);
  tabula::Rows rows = tabula::QueryValues(
      db, "SELECT * FROM " + table + where.Sql() + " ORDER BY timestamp DESC LIMIT ? OFFSET ?",
      where.args);
  std::vector<OpLogRow> out;
  tabula::FetchRow(rows, [&](const tabula::Record& r) {
    const std::optional<OpLogRow> m = StoredMembers(r);
    if (!m) return true;
    // Names that belong to columns are kept out of the joined text: members net "n1" and id "7"
    // give just "net:n1".
    static constexpr std::string_view kFixed[] = {"id",       "action",    "oper_id",
                                                  "cli_addr", "oper_name", "timestamp"};
    std::vector<std::string> args;
    for (const auto& [key, text] : *m) {
      if (std::find(std::begin(kFixed), std::end(kFixed), key) != std::end(kFixed)) continue;
      args.push_back(key + ":" + text);
    }
    OpLogRow row;
    for (const char* col : {"oper_id", "oper_name", "action", "cli_addr", "timestamp"}) {
      row[col] = r.Str(col);
    }
    // The remaining members become one text, such as "net:n1;user:bob", or the empty text when
    // there are none.
    row["args"] = Join(args, ";");
    out.push_back(std::move(row));
    return true;
  });
  NewestFirst(out);
  return {total, out};
}

}  // namespace nimbus
