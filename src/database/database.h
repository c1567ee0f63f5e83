// The process's shared database pool, described by the configuration's `db_host` and
// `db_pass`.
//
// Thread-safety: `GetDB` is safe for concurrent use; the pool it hands out is too. The
// password is never written to a log or an error text here.
#pragma once

#include <utility>

#include "gavel/gavel.h"
#include "tabula/tabula.h"

namespace database {

// The shared pool, opened on the first successful call (host db_host or "127.0.0.1", port
// 3306, user and database "vantor", password db_pass; 180 s connection lifetime, 32 open,
// 8 idle, 120 s idle time) and kept for the process's life; later calls return the same
// pool. Opening does not contact the server. On failure returns null and the error, and the
// next call tries again. The pool is owned by the package. Call after the configuration is
// loaded.
std::pair<tabula::DB*, gavel::Error> GetDB();

// The shared pool, for code that runs once the service is up; raises GetDB's failure.
tabula::DB& MainDb();

// Internal: the description GetDB opens the pool from.
tabula::DSN dbDSN();

}  // namespace database
