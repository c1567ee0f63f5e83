#include "schema/store.h"

#include "schema/schema.h"

namespace schema {

DBJanitor InitStore(tabula::DB& db) {
  return tabula::Begin(db, [&db](tabula::Tx& tx) {
    proc("schema", [&tx](std::string_view text) { tabula::Exec(tx, text); });
    return startDBJanitor(db);
  });
}

}  // namespace schema
