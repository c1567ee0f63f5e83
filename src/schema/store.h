// Creation of the service's own schema at start-up.
//
// `InitStore` runs before any request is served, on the thread of start-up.
#pragma once

#include "schema/janitor.h"
#include "tabula/tabula.h"

namespace schema {

// In one transaction on db: runs every embedded schema file in file-name order (printing
// "init table: <file>" for each). Existing tables are left as they are; the view is rebuilt.
// Raises the first failing statement's failure (after the SQL helper's report; the server
// has committed the tables created before it) or the commit's failure. The system-log
// janitor (janitor.h) is started after it, by the service start.
void InitStore(tabula::DB& db);

}  // namespace schema
