// Shared pieces of the database tests: a capture of the report writer and waiting for a
// killed session to vanish (the handle on the test's schema is support::OpenDb).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gavel/gavel.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tabula/tabula.h"

namespace tabula_test {

// Collects report texts while installed.
class CaptureLog : public support::ReportCapture {
 public:
  static std::shared_ptr<CaptureLog> Install() {
    auto c = std::make_shared<CaptureLog>();
    gavel::SetLogWriter(c);
    return c;
  }
  static void Uninstall() { gavel::SetLogWriter(gavel::Stderr()); }
};

// Kills session id from the fixture's connection and waits until the server has let it go.
inline void KillSession(support::Connection& admin, unsigned long id) {
  admin.Exec("KILL CONNECTION " + std::to_string(id));
  for (int i = 0; i < 200; ++i) {
    if (admin.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                     std::to_string(id)) == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the socket close
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "session " << id << " did not go away";
}

inline unsigned long SessionId(tabula::Operator& op) {
  unsigned long id = 0;
  gavel::Ensure(op.QueryRow("SELECT CONNECTION_ID()").Scan(id));
  return id;
}

}  // namespace tabula_test
