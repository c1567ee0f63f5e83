// A test schema with the node-side tables (network, node, device, syslog) and a pool on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "tabula/tabula.h"
#include "tiller/reply.h"
#include "vantor/lang.h"

namespace vantor::testing {

class StoreTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      for (std::string_view t : {"network", "node", "device", "syslog"}) {
        if (f.name == "schema/" + std::string(t) + ".sql") db().Exec(f.text);
      }
    }
    pool_ = support::OpenDb(address());
    // The localizer reads the texts of this test's schema (and never a pool gone with an
    // earlier test's).
    ASSERT_FALSE(InitTexts(*pool_));
  }
  void TearDown() override {
    pool_.reset();
    support::DbTest::TearDown();
  }

  void AddNetwork(std::string_view name, std::int64_t owner, std::string_view title = "") {
    db().Exec("INSERT INTO network (name,owner,title,created,updated) VALUES ('" +
              std::string(name) + "'," + std::to_string(owner) + ",'" + std::string(title) +
              "',0,0)");
  }
  std::string Scalar(std::string_view sql) { return db().Scalar(sql).value_or("NULL"); }

  std::unique_ptr<tabula::DB> pool_;
};

inline std::int64_t NowMillis() { return platform::SystemClock().NowMs(); }

// The code of the reply that body raises, 0 when it raises none.
template <typename F>
std::int64_t ReplyCode(F&& body, std::string* mesg = nullptr) {
  try {
    body();
  } catch (const tiller::Reply& r) {
    if (mesg) *mesg = r.Mesg();
    return r.Code;
  }
  return 0;
}

}  // namespace vantor::testing
