// Load on the dashboard's node list "/api/hub/node" of the running service (see run.sh):
//   bench_hub_load --port P --token T [--conns 32] [--seconds 10] [--nodes 10000]
// First fills the service's database (the VANTOR_TEST_DB_* variables; database `vantor`)
// with --nodes nodes in networks of eight, replacing the rows of an earlier run; then each
// connection asks for pages of 100 in turn (pages 1 to nodes/100) on one keep-alive
// connection for the given time. Prints requests per second, p50 and p99; a reply that is not
// code 200 with the full total counts as failed and makes the driver end with status 1.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/load.h"

namespace {

constexpr int kPerNetwork = 8;
constexpr int kBatch = 1000;

// Replaces the benchmark's networks ("B:77" and six digits) and nodes ("HB-" serials).
void Seed(support::Connection& db, int nodes) {
  db.Exec("DELETE FROM vantor.node WHERE serial LIKE 'HB-%'");
  db.Exec("DELETE FROM vantor.network WHERE name LIKE 'B:77______'");
  const int networks = (nodes + kPerNetwork - 1) / kPerNetwork;
  std::string sql;
  for (int n = 0; n < networks; ++n) {
    if (sql.empty()) sql = "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ";
    char row[128];
    std::snprintf(row, sizeof row, "%s('B:77%06d',%d,'net %d',1,1)", n % kBatch ? "," : "", n,
                  1000 + n % 50, n);
    sql += row;
    if (n % kBatch == kBatch - 1 || n == networks - 1) {
      db.Exec(sql);
      sql.clear();
    }
  }
  for (int i = 0; i < nodes; ++i) {
    if (sql.empty())
      sql = "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) VALUES ";
    const int no = i % kPerNetwork + 1;
    char row[192];
    std::snprintf(
        row, sizeof row,
        "%s('B:77%06d',%d,'HB-%04d-%05d',%d,'{\"node_type\":\"%d\",\"online\":\"%d\"}',1,1)",
        i % kBatch ? "," : "", i / kPerNetwork, no, i / 99999, i % 99999 + 1, no == 1 ? 0 : 1,
        no == 1 ? 0 : 1, i % 3 ? 1 : 0);
    sql += row;
    if (i % kBatch == kBatch - 1 || i == nodes - 1) {
      db.Exec(sql);
      sql.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::stoi(support::Flag(argc, argv, "port", "0"));
  const std::string token = support::Flag(argc, argv, "token", "");
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "32"));
  const int seconds = std::stoi(support::Flag(argc, argv, "seconds", "10"));
  const int nodes = std::stoi(support::Flag(argc, argv, "nodes", "10000"));
  const std::optional<support::DbAddress> address = support::DbAddressFromEnv();
  if (port == 0 || token.empty() || nodes < 100 || !address) {
    std::cerr << "usage: bench_hub_load --port P --token T [--nodes N>=100] "
                 "(with VANTOR_TEST_DB_* set)\n";
    return 2;
  }
  support::DbAddress where = *address;
  where.database.clear();
  support::Connection db(where);
  Seed(db, nodes);
  const std::int64_t total = std::stoll(db.Scalar("SELECT COUNT(*) FROM vantor.node n JOIN "
                                                  "vantor.network w ON w.name=n.network")
                                            .value_or("0"));
  const std::string wantTotal = "\"total\": " + std::to_string(total);
  const int pages = nodes / 100;

  support::http::LoadResult load = support::http::Drive(
      port, conns, std::chrono::seconds(seconds),
      [&](int c, std::int64_t i) {
        return "GET /api/hub/node?t=" + token +
               "&limit=100&page=" + std::to_string((c + i) % pages + 1) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      },
      [&](const support::http::Response& r) {
        return r.status == 200 && r.body.find("\"code\": 200") != std::string::npos &&
               r.body.find(wantTotal) != std::string::npos;
      });
  std::printf("node list, pages of 100 over %lld nodes, %d connections, %d s\n",
              static_cast<long long>(total), conns, seconds);
  std::printf("  requests   %.0f/s (%lld answered, %lld failed)\n", load.ok / load.seconds,
              static_cast<long long>(load.ok), static_cast<long long>(load.failed));
  std::printf("  latency    p50 %.2f ms, p99 %.2f ms\n", support::Percentile(load.latencies, 0.50),
              support::Percentile(load.latencies, 0.99));
  return load.failed == 0 ? 0 : 1;
}
