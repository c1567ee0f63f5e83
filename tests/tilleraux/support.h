// The fixture of the token tests: a test schema with table tokens, a clock the test moves,
// a stand-in of the central service and a token store on all three (tasks off).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gavel/gavel.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/standin/standin.h"
#include "tilleraux/token.h"

namespace tilleraux::testing {

class TokenFixture : public support::DbTest {
 protected:
  using Clock = TokenStore::Clock;

  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
    for (const schema::File& f : schema::Files())
      if (f.name == "schema/tokens.sql") db().Exec(f.text);
    handle_ = support::OpenDb(address());
    start_ = std::chrono::floor<std::chrono::seconds>(Clock::now());
    store_ = MakeStore();
  }
  void TearDown() override {
    store_.reset();
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  std::unique_ptr<TokenStore> MakeStore() {
    TokenStore::Options o;
    o.atrium = central_.BaseURL();
    o.now = [this] { return start_ + std::chrono::seconds(offset_.load()); };
    o.tasks = false;
    return std::make_unique<TokenStore>(*handle_, std::move(o));
  }

  void Advance(std::chrono::seconds d) { offset_ += d.count(); }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count() +
           offset_.load();
  }

  std::shared_ptr<support::ReportCapture> log_;
  std::unique_ptr<tabula::DB> handle_;
  standin::Server central_;
  Clock::time_point start_;
  std::atomic<std::int64_t> offset_{0};
  std::unique_ptr<TokenStore> store_;
};

}  // namespace tilleraux::testing
