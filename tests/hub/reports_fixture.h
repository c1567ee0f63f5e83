// The status figures' database tests: networks, nodes and status reports written straight
// into the test schema, on a clock that the test sets, with a node-history cache on the pool.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "hub/fixture.h"
#include "hub/node.h"
#include "platform/clock/clock.h"

namespace hub::testing {

class ReportsDbTest : public HubDbTest {
 protected:
  // The tables named and a fresh history cache on the pool.
  void SetUpReports(std::initializer_list<std::string_view> tables) {
    SetUpTables(tables);
    if (IsSkipped()) return;
    cache_ = std::make_unique<NodeStatsCache>([this]() -> tabula::DB& { return *pool_; }, clock_);
  }
  void TearDown() override {
    cache_.reset();
    HubDbTest::TearDown();
  }

  void Net(const std::string& name, std::int64_t owner = 5, const std::string& title = "t") {
    db().Exec("INSERT INTO network (name,owner,title,created,updated) VALUES ('" + name + "'," +
              std::to_string(owner) + ",'" + title + "',1,1)");
  }
  void Node(const std::string& net, int no, const std::string& serial, int parent,
            const std::string& props) {
    db().Exec("INSERT INTO node (network,node_no,serial,parent,props,created,updated) VALUES ('" +
              net + "'," + std::to_string(no) + ",'" + serial + "'," + std::to_string(parent) +
              ",'" + props + "',1,1)");
  }
  // The local date-time text of the clock moved by seconds (negative: before).
  std::string At(double seconds) const {
    return platform::LocalDateTimeMs(
        platform::FromUnixMs(clock_.NowMs() + std::llround(seconds * 1000)));
  }
  // A status report of serial for network name ("B:" and its number), created and updated
  // the given seconds from now.
  void Report(const std::string& serial, const std::string& net, const std::string& stats,
              double created, double updated) {
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
        "VALUES ('" +
        serial + "',0,'ap','node_stats','" + stats + "',0,-1,'A','net:" + net.substr(2) + "@" +
        std::to_string(++reports_) + "','" + At(created) + "','" + At(updated) + "')");
  }

  platform::TestClock clock_;
  std::unique_ptr<NodeStatsCache> cache_;
  int reports_ = 0;
};

}  // namespace hub::testing
