// The statistics' database tests: a schema of their own with the tables the statistics read
// and write, a pool on it, gavel's reports captured, and a zone eight hours east of UTC
// without daylight saving, so that local calendar texts are fixed.
#pragma once

#include <string>

#include "support/db/tables_db.h"
#include "support/zone.h"

namespace stats::testing {

class StatsDbTest : public support::TablesDbTest {
 protected:
  void SetUp() override {
    SetUpTables({"node", "stats_status", "stats_traffic", "telemetry", "tv"});
  }

  // A node; without a node number, the next free one of this test.
  void AddNode(const std::string& serial, const std::string& props = "{}",
               const std::string& network = "B:7", int nodeNo = 0) {
    if (nodeNo == 0) nodeNo = ++nodes_;
    db().Exec("INSERT INTO node (network, node_no, serial, props, created, updated) VALUES ('" +
              network + "', " + std::to_string(nodeNo) + ", '" + serial + "', '" + props +
              "', 1, 1)");
  }
  // One telemetry row; a number when text is false (val_n = val), else a text (val_s = val).
  void AddTelemetry(const std::string& serial, const std::string& prop, const std::string& val,
                    const std::string& session, const std::string& created,
                    const std::string& updated = "", bool text = false) {
    db().Exec(
        "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, created, "
        "updated) VALUES ('" +
        serial + "', 0, 'ap', '" + prop + "', '" + (text ? val : "") + "', " + (text ? "0" : val) +
        ", " + (text ? "-1" : "0") + ", 'G', '" + session + "', '" + created + "', '" +
        (updated.empty() ? created : updated) + "')");
  }

  support::ScopedZone zone_{"CST-8"};
  int nodes_ = 0;
};

}  // namespace stats::testing
