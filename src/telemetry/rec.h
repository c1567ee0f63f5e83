// Telemetry records and their one writer.
//
// A `Rec` is one telemetry value of one node. Its row in table telemetry is identified by
// (Key, SN, Session, Src) under the table's case-insensitive collation; `Commit` upserts it:
// a new identity inserts a row, a known one has its at, value, scale and level replaced
// (session, created and id stay). The session text, chosen by the level, therefore decides
// how much history a property keeps.
//
// Callers (the telemetry committer, the heartbeat worker) commit a report's records in list
// order inside one transaction of their own and stop at the first error.
//
// Thread-safety: records are plain values; Commit keeps no state and may be called from any
// thread with an operator that thread may use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gavel/gavel.h"
#include "tabula/tabula.h"

namespace telemetry {

// An IP address as reported; its value text is its address text (ipaddr.h).
struct IP {
  std::vector<std::uint8_t> bytes;
  bool operator==(const IP&) const = default;
};

// A record's value. Integers are kept in the width they were decoded with.
using Value = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                           std::int32_t, std::uint64_t, std::int64_t, std::string, IP>;

// The value's default text: integers in decimal (8-bit ones as numbers, never as
// characters), a text unchanged, an address in its address text.
std::string ValueText(const Value& v);

// Source names.
inline constexpr std::string_view kSrcAP = "ap";
inline constexpr std::string_view kSrcMCU = "mcu";
inline constexpr std::string_view kSrcSystem = "system";

struct Rec {
  Value Val;
  std::string SN;
  std::string Src;
  std::string Key;
  std::string Level;  // one letter: A to G
  std::string Session;
  std::int64_t At = 0;    // receipt time, seconds since the epoch
  std::int8_t Scale = 0;  // below 0: a text value; else a number

  // Upserts the row through op's own execute: nothing is logged or raised, the database's
  // error comes back (none on success). A number needs a decimal text of at most 18 digits,
  // SN at most 128 characters, Key and a text value at most 255, Session at most 64; the
  // database refuses anything else.
  gavel::Error Commit(tabula::Operator& op) const;
};

using Recs = std::vector<Rec>;

// Commits recs in list order with few multi-row upserts: a later record of one identity
// replaces an earlier one, and a refused record fails its statement, which writes nothing (so
// the caller's transaction must be rolled back). Statements hold at most 256 rows and about
// a mebibyte of values, in sizes that are powers of two, so a connection caches at most nine
// statement texts. Returns the first statement's error (later ones are not tried), or none.
gavel::Error Commit(tabula::Operator& op, const Recs& recs);
// The same, raising the database's failure as it came (a platform::mysql::SqlFailure, so that
// a caller can tell a deadlock and run its transaction again) rather than returning it.
void CommitOrRaise(tabula::Operator& op, const Recs& recs);

}  // namespace telemetry
