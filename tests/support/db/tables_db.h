// Database tests on tables of the service: a schema of their own with the tables of the
// embedded schema files named, a pool on it, and the failure reports gavel writes meanwhile.
// Header-only: a test that uses it links vantor_schema and vantor_test_support_db.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "gavel/gavel.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace support {

class TablesDbTest : public DbTest {
 protected:
  // Sets up the schema with the tables of the embedded schema files named.
  void SetUpTables(std::initializer_list<std::string_view> tables) {
    DbTest::SetUp();
    if (IsSkipped()) return;
    log_ = std::make_shared<ReportCapture>();
    gavel::SetLogWriter(log_);
    for (const schema::File& f : schema::Files()) {
      for (std::string_view t : tables)
        if (f.name == "schema/" + std::string(t) + ".sql") db().Exec(f.text);
    }
    pool_ = OpenDb(address());
  }
  void TearDown() override {
    pool_.reset();
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  std::shared_ptr<ReportCapture> log_;
  std::unique_ptr<tabula::DB> pool_;
};

}  // namespace support
