/*
 * Keeps the defined roles in a database table and answers role lookups from an in-memory copy of
 * it. InitRoles has to run first: it remembers the handle and table name, creates the table,
 * restores the administrator row and loads the map; SetRole then adds a row and loads again.
 * Values and GetRole read the current map through an atomic pointer and hand out copies, so a
 * caller can change a result without touching the shared data.
 */
#include "nimbus/role.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "nimbus/util.h"
#include "base/printf/printf.h"

namespace nimbus {
namespace {

using RoleMap = std::map<std::uint8_t, roleInfo>;

// The role map and what InitRoles remembered. The map is replaced whole: readers load one
// pointer, without a lock on the request path. The few maps the start-up loads build are
// all kept (in maps), so that a reader's map never goes away. The handle, the table and maps
// are guarded by mu.
struct Store {
  std::atomic<const RoleMap*> roles{nullptr};
  std::mutex mu;
  std::vector<std::unique_ptr<const RoleMap>> maps;
  tabula::DB* db = nullptr;
  std::string table;
};

Store& store() {
  static Store s;
  return s;
}

// Before the first load the pointer is null and readers see an empty map. The acquire load pairs
// with the release store in loadRoles, so a reader that sees the pointer also sees the filled map.
const RoleMap& current() {
  static const RoleMap empty;
  const RoleMap* roles = store().roles.load(std::memory_order_acquire);
  return roles != nullptr ? *roles : empty;
}

// The table name goes into the statement as it is, so it must have passed PlainIdentifier. The
// unique key on name is what makes SetRole's INSERT IGNORE keep a row that already has the name.
std::string CreateTableSql(std::string_view table) {
  return platform::Sprintf(
      "CREATE TABLE IF NOT EXISTS %s (\n"
      "  `id` tinyint NOT NULL COMMENT 'ID',\n"
      "  `name` varchar(32) NOT NULL COMMENT '名称',\n"
      "  `memo` varchar(255) DEFAULT '' COMMENT '备注',\n"
      "  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
      "  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE "
      "CURRENT_TIMESTAMP(3),\n"
      "  PRIMARY KEY (`id`),\n"
      "  UNIQUE KEY `name` (`name`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='角色'",
      table);
}

// Reads the whole table into a new map and swaps it in. Raises the query's failure.
void loadRoles(tabula::DB& db, const std::string& table) {
  auto roles = std::make_unique<RoleMap>();
  tabula::FetchRow(tabula::Query(db, "SELECT id,name,memo FROM " + table),
                   [&](const tabula::Record& rec) {
                     const std::string name(TrimSpace(rec.Str("name")));
                     // A row whose name is blank after trimming is left out of the map.
                     if (name.empty()) return true;
                     const std::int64_t id = rec.Int("id");
                     roleInfo info;
                     info.Name = name;
                     info.Memo = rec.Str("memo");
                     info.Idx = static_cast<std::uint8_t>(id & 0xFF);
                     info.Role = RowMask(id);
                     (*roles)[info.Idx] = std::move(info);
                     return true;
                   });
  Store& st = store();
  const std::lock_guard lock(st.mu);
  st.roles.store(roles.get(), std::memory_order_release);
  st.maps.push_back(std::move(roles));
}

std::pair<tabula::DB*, std::string> remembered() {
  Store& s = store();
  const std::lock_guard lock(s.mu);
  gavel::Assert(s.db != nullptr, "roles: InitRoles has not run");
  return {s.db, s.table};
}

}  // namespace

const Role kRole2{RoleMask(2)}, kRole3{RoleMask(3)}, kRole4{RoleMask(4)}, kRole5{RoleMask(5)},
    kRole6{RoleMask(6)}, kRole7{RoleMask(7)}, kRole8{RoleMask(8)}, kRole24{RoleMask(24)};

std::uint64_t RowMask(std::int64_t id) {
  // Examples: id 1 gives bit 40, id 24 gives bit 63, id 25 gives a count of 64 and so mask 0. Id
  // 217 wraps round to bit 0, which lies in the account part and matches no role.
  const unsigned shift = (static_cast<unsigned>(id & 0xFF) + 39) % 256;
  return shift < 64 ? 1ULL << shift : 0;
}

std::uint64_t RoleMask(int idx) {
  gavel::Assert(idx >= 2 && idx <= 24, "invalid role index %d", idx);
  return 1ULL << (39 + idx);
}

std::vector<roleInfo> Role::Values(const Localizer* ll) const {
  std::vector<roleInfo> out;
  for (const auto& [idx, info] : current()) {
    if (!info.Role.Is(*this)) continue;
    roleInfo copy = info;
    if (ll != nullptr) copy.Name = (*ll)(info.Name);
    out.push_back(std::move(copy));
  }
  return out;
}

platform::Json roleInfo::MarshalJSON() const {
  platform::Json j = platform::Json::object();
  j["idx"] = Idx;
  // The shift drops the 40 account bits: the administrator prints as 000001, index 24 as 800000.
  j["mask"] = platform::Sprintf("%06x", Role.bits >> 40);
  j["memo"] = Memo;
  j["name"] = ll ? (*ll)(Name) : Name;
  j["role"] = std::to_string(Role.bits);
  return j;
}

gavel::Error InitRoles(tabula::DB& db, std::string_view table) {
  return gavel::Catch([&] {
    gavel::Assert(PlainIdentifier(table), "InitRoles: invalid table name '%s'", table);
    const std::string name(table);
    {
      Store& s = store();
      // The lock ends with this block because loadRoles takes the same non-recursive mutex further
      // down.
      const std::lock_guard lock(s.mu);
      s.db = &db;
      s.table = name;
    }
    tabula::Exec(db, CreateTableSql(name));
    // REPLACE removes a row that clashes on id or name before inserting, so a memo on the
    // administrator row goes back to its default at each start.
    tabula::Exec(db, "REPLACE INTO " + name + " (id,name) VALUES (1,'nimbus:role_admin')");
    loadRoles(db, name);
  });
}

gavel::Error SetRole(std::uint8_t idx, std::string_view name, std::string_view memo) {
  return gavel::Catch([&] {
    gavel::Assert(idx >= 2 && idx <= 24, "invalid role index (%d)", idx);
    const std::string_view trimmed = TrimSpace(name);
    gavel::Assert(!trimmed.empty(), "role name cannot be empty");
    const auto [db, table] = remembered();
    // When the index or name is taken, the insert is skipped without a failure, and the reload
    // shows the old row.
    tabula::Exec(*db, "INSERT IGNORE INTO " + table + " (id,name,memo) VALUES (?,?,?)",
                 static_cast<int>(idx), trimmed, memo);
    loadRoles(*db, table);
  });
}

std::optional<roleInfo> GetRole(std::uint8_t idx, const Localizer* ll) {
  const RoleMap& roles = current();
  const auto it = roles.find(idx);
  if (it == roles.end()) return std::nullopt;
  roleInfo copy = it->second;
  // Name stays plain here; MarshalJSON translates it later, whereas Values translates at once.
  if (ll != nullptr) copy.ll = *ll;
  return copy;
}

}  // namespace nimbus
