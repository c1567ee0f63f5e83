#include "schema/store.h"

#include "schema/schema.h"

namespace schema {

void InitStore(tabula::DB& db) {
  tabula::Begin(db, [](tabula::Tx& tx) {
    proc("schema", [&tx](std::string_view text) { tabula::Exec(tx, text); });
  });
}

}  // namespace schema
