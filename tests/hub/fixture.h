// The dashboard's database tests: a schema of their own with the tables named, a pool on it,
// and the failure reports gavel writes meanwhile.
#pragma once

#include "support/db/tables_db.h"

namespace hub::testing {

class HubDbTest : public support::TablesDbTest {};

}  // namespace hub::testing
