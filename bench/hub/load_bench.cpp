// Load on the dashboard's node list "/api/hub/node" of the running service (see run.sh):
//   bench_hub_load --port P --token T [--conns 32] [--seconds 10] [--nodes 10000]
// First fills the service's database (the VANTOR_TEST_DB_* variables; database `vantor`)
// with --nodes nodes in networks of eight, replacing the rows of an earlier run; then each
// connection asks for pages of 100 in turn (pages 1 to nodes/100) on one keep-alive
// connection for the given time. Prints requests per second, p50 and p99; a reply that is not
// code 200 with the full total counts as failed and makes the driver end with status 1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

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

  std::atomic<std::int64_t> ok{0};
  std::atomic<std::int64_t> failed{0};
  std::mutex mu;
  std::vector<double> latencies;  // ms
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      try {
        support::http::RawClient client(port, std::chrono::seconds(60));
        for (int i = c; Clock::now() < end; ++i) {
          const Clock::time_point t0 = Clock::now();
          client.Send("GET /api/hub/node?t=" + token + "&limit=100&page=" +
                      std::to_string(i % pages + 1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          const support::http::Response r = client.ReadResponse();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          const bool good = r.status == 200 && r.body.find("\"code\": 200") != std::string::npos &&
                            r.body.find(wantTotal) != std::string::npos;
          ++(good ? ok : failed);
        }
      } catch (const std::exception& e) {
        ++failed;
        std::lock_guard lock(mu);
        std::cerr << "connection " << c << ": " << e.what() << "\n";
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("node list, pages of 100 over %lld nodes, %d connections, %d s\n",
              static_cast<long long>(total), conns, seconds);
  std::printf("  requests   %.0f/s (%lld answered, %lld failed)\n", ok / elapsed,
              static_cast<long long>(ok.load()), static_cast<long long>(failed.load()));
  std::printf("  latency    p50 %.2f ms, p99 %.2f ms\n", support::Percentile(latencies, 0.50),
              support::Percentile(latencies, 0.99));
  return failed == 0 ? 0 : 1;
}
