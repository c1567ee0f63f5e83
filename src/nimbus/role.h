// Roles: up to 24 independent rights, one bit each in bits 40 to 63 of a 64-bit user word
// (bits 0 to 39 hold the account number). Role index k (1..24) is bit 39 + k; index 1 is the
// administrator. The defined roles live in a table (index, name, note) that InitRoles creates
// and loads into an in-memory role map.
//
// Thread-safety: the role map is an immutable map behind one atomically swapped pointer;
// every map a load built is kept for the life of the process (loads happen at start-up).
// InitRoles and SetRole build a new map and swap it in; they run at start-up, before the
// server accepts requests. Is, Values, GetRole and RoleMask may be called from any thread.
// InitRoles and SetRole catch their own failures, log them and return them; RoleMask raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "base/json/json.h"
#include "tabula/tabula.h"

namespace nimbus {

struct roleInfo;

// The bits that take part in role tests.
inline constexpr std::uint64_t kRoleBits = 0xFFFFFF0000000000ULL;
// The account part of a user word.
inline constexpr std::uint64_t kAccountBits = 0x000000FFFFFFFFFFULL;

// A role set in the user-word layout; a whole user word is a valid Role.
struct Role {
  std::uint64_t bits = 0;

  constexpr Role() = default;
  constexpr Role(std::uint64_t b) : bits(b) {}  // NOLINT: a user word reads as its role set
  constexpr operator std::uint64_t() const { return bits; }  // NOLINT

  // True when both sets share a bit of 40 to 63; the account part never counts.
  constexpr bool Is(Role other) const { return (bits & other.bits & kRoleBits) != 0; }
  // The defined roles that share a role bit with this set, in no fixed order. With ll, each
  // Name is ll's text for it (the role map keeps the plain names).
  std::vector<roleInfo> Values(const Localizer* ll = nullptr) const;
};

// One defined role.
struct roleInfo {
  std::optional<Localizer> ll;  // names are localised by it in the JSON form; not stored
  std::string Name;
  std::string Memo;
  nimbus::Role Role;
  std::uint8_t Idx = 0;

  // {"idx", "mask" (six lower-case hex digits of the role bits), "memo", "name" (through ll
  // when set), "role" (the whole mask as decimal text)}, in that order.
  platform::Json MarshalJSON() const;
};

// The mask of a role table row: k = the low eight bits of id; 1 << ((k + 39) mod 256) when
// that count is below 64, else 0. Index 0 falls into the account part (never matches).
std::uint64_t RowMask(std::int64_t id);

// The mask of role index idx (2..24, as SetRole takes them); raises "invalid role index %d".
std::uint64_t RoleMask(int idx);

// The administrator role (index 1), always defined.
inline constexpr Role kRoleAdmin{1ULL << 40};
// The named masks of indexes 2 to 8 and 24.
extern const Role kRole2, kRole3, kRole4, kRole5, kRole6, kRole7, kRole8, kRole24;

// Remembers db (which must outlive every later call) and table, creates the table when it is
// missing, rewrites the administrator row (1, 'nimbus:role_admin') and loads the role map.
// Returns none or the failure (logged with its call stack). A table name that is not a plain
// identifier fails before anything is remembered.
gavel::Error InitRoles(tabula::DB& db, std::string_view table);

// Defines role idx (2..24, else "invalid role index (%d)") named name (trimmed; blank:
// "role name cannot be empty") with memo, keeping a row that has this index or this name,
// then reloads the role map. Returns none or the failure (logged).
gavel::Error SetRole(std::uint8_t idx, std::string_view name, std::string_view memo);

// A copy of the row of idx with ll set to ll (when given); none when idx has no row.
std::optional<roleInfo> GetRole(std::uint8_t idx, const Localizer* ll = nullptr);

}  // namespace nimbus
