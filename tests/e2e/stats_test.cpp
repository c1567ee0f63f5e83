// The statistics of the running service: from start its pagers and workers turn the nodes'
// telemetry into traffic buckets and disconnect counts, and "/api/queue" puts a serial that
// no pager would reach in front of the traffic queue, for trusted callers only.
#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class E2eStats : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    central_.Route("GET", "/api/fwver", standin::Envelope(200, "V-E2E"));
    // A first start creates the tables; the rows go in while no service runs.
    {
      const std::unique_ptr<Child> first = Start("first");
      WaitServing(*first);
    }
    db_->Exec(
        "INSERT INTO vantor.node (network, node_no, serial, props, created, updated) VALUES "
        "('B:5', 2, 'SN-S', '{\"mcu_ver\":\"1.0.0\",\"app_ver\":\"2.0.0\"}', 1, 1)");
    AddRates("SN-S");
    AddRates("SN-Q");  // telemetry of a serial that no node has
    db_->Exec(
        "INSERT INTO vantor.telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
        "created, updated) VALUES "
        "('SN-S', 0, 'ap', 'sys_uptime', '', 1, 0, 'C', 'boot:1', NOW() - INTERVAL 3 HOUR, "
        "NOW() - INTERVAL 2 HOUR),"
        "('SN-S', 0, 'ap', 'sys_uptime', '', 1, 0, 'C', 'boot:2', NOW() - INTERVAL 100 MINUTE, "
        "NOW() - INTERVAL 1 MINUTE)");
    service_ = Start("service");
    WaitServing(*service_);
  }

  void AddRates(const std::string& sn) {
    std::string rows;
    for (int i = 1; i <= 6; ++i) {
      for (const char* prop : {"rate_up", "rate_down"}) {
        rows += std::string(rows.empty() ? "" : ",") + "('" + sn + "', 0, 'ap', '" + prop +
                "', '', " + std::to_string(100 * i) + ", 0, 'G', 'run:1@" + std::to_string(i) +
                "', NOW() - INTERVAL " + std::to_string(30 * i) + " SECOND, NOW() - INTERVAL " +
                std::to_string(30 * i) + " SECOND)";
      }
    }
    db_->Exec(
        "INSERT INTO vantor.telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, "
        "created, updated) VALUES " +
        rows);
  }
  // The bucket widths of serial's stored buckets.
  std::vector<std::string> Widths(const std::string& sn) {
    return db_->Column("SELECT DISTINCT agg FROM vantor.stats_traffic WHERE sn='" + sn +
                       "' ORDER BY agg");
  }

  std::unique_ptr<Child> service_;
};

TEST_F(E2eStats, NodesAreCountedFromStart) {
  const std::vector<std::string> all = {"1", "5", "10"};
  EXPECT_TRUE(Eventually([&] { return Widths("SN-S") == all; }));
  EXPECT_TRUE(Eventually([&] {
    return db_->Column(
               "SELECT CONCAT_WS(' ', netid, nodeid, ver, prop) FROM vantor.stats_status "
               "WHERE sn='SN-S'") == std::vector<std::string>{"B:5 2 V-E2E ap_down_over_90"};
  }));
  EXPECT_TRUE(Widths("SN-Q").empty());
  EXPECT_TRUE(service_->Alive());
}

TEST_F(E2eStats, QueueApiPutsASerialInFront) {
  struct Case {
    const char* query;
    std::int64_t code;
    const char* mesg;
  };
  const std::string tooLong(129, 'S');
  const std::vector<Case> cases = {
      {"", 200, "available queues"},
      {"?name=other&data=SN-Q", 400, "unknown queue: other"},
      {"?name=stat", 400, "missing 'data'"},
      {"?name=stat&data=", 400, "missing 'data'"},
  };
  for (const Case& c : cases) {
    const platform::Json reply = GetJson(port_, std::string("/api/queue") + c.query);
    EXPECT_EQ(reply["code"], c.code) << c.query;
    EXPECT_EQ(reply.value("mesg", ""), c.mesg) << c.query;
    if (c.code == 200) {
      EXPECT_EQ(reply["data"], platform::Json::array({"stat"}));
    }
  }
  const platform::Json longer = GetJson(port_, "/api/queue?name=stat&data=" + tooLong);
  EXPECT_EQ(longer["code"], 400);
  EXPECT_EQ(longer["mesg"], "'data' longer than 128 bytes");

  // A forwarded address outside the trusted ranges is refused like a direct caller.
  const support::http::Response fwd =
      support::http::RoundTrip(port_,
                               "GET /api/queue?name=stat&data=SN-Q HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "X-Forwarded-For: 198.51.100.7\r\n\r\n");
  EXPECT_EQ(fwd.status, 404);
  EXPECT_EQ(fwd.body, "Not Found\n");
  const std::string other = OtherLocalAddress();
  if (!other.empty()) {
    EXPECT_EQ(StatusFrom(other, port_, "/api/queue"), "HTTP/1.1 404 Not Found");
  }
  EXPECT_TRUE(Widths("SN-Q").empty());

  const platform::Json pushed = GetJson(port_, "/api/queue?name=stat&data=SN-Q");
  EXPECT_EQ(pushed["code"], 200);
  EXPECT_FALSE(pushed.contains("data"));
  EXPECT_FALSE(pushed.contains("mesg"));
  const std::vector<std::string> all = {"1", "5", "10"};
  EXPECT_TRUE(Eventually([&] { return Widths("SN-Q") == all; }));
}

}  // namespace
