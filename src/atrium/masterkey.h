// The master keys of the central account service: fetched once at start-up, then read by the
// per-network key derivation.
//
// Thread-safety: `LoadMasterKeys` runs once at start-up, before any other thread reads the
// table; afterwards `MasterKeys` is only read, by any number of threads, without locks. The
// keys are never written to a log or an error text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "gavel/gavel.h"
#include "nimbus/ident.h"

namespace atrium {

// Fetches the master keys from the central service at base and replaces the process's table
// by them. Raises the fetch's failure, or "failed to get master key from '%s'" with base when
// the service returns none.
void LoadMasterKeys(std::string_view base);

// The master-key table (slot to key text), as the key derivation reads it.
const nimbus::IDManager& MasterKeys();

// Internal: the master keys of the central service at base (GET "/api/masterkey", 10 s).
// Returns the table and none, or an empty table and the failure.
std::pair<std::map<std::uint8_t, std::string>, gavel::Error> getMasterKeys(std::string_view base);

}  // namespace atrium
