// Passes of the network status loop over many networks on the private server
// (VANTOR_TEST_DB_*), in the schema bench_netstat: networks of 8 nodes, each node with a day of
// status reports ending now, filled by the server itself. Usage: bench_netstat NETWORKS KEEP
// (KEEP=1 leaves the schema for the next run). The server's buffer pool is raised to 1 GiB
// while it runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "../db_figures.h"
#include "hub/netstat.h"
#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace {

constexpr char kSchema[] = "bench_netstat";
constexpr int kNodesPerNetwork = 8;
constexpr int kRunsPerDay = 24;
constexpr long long kPoolBytes = 1LL << 30;

const std::string kColumns =
    "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, created, "
    "updated) ";

void Fill(support::Connection& db, int networks) {
  for (const schema::File& f : schema::Files()) {
    for (const char* t : {"network", "node", "netstat", "telemetry", "tv"}) {
      if (f.name == "schema/" + std::string(t) + ".sql") db.Exec(f.text);
    }
  }
  const std::string lastNet = std::to_string(networks);
  const std::string lastNode = std::to_string(networks * kNodesPerNetwork - 1);
  db.Exec(
      "INSERT INTO network (name, owner, title, created, updated) "
      "SELECT CONCAT('B:', seq), seq MOD 50 + 1, CONCAT('net ', seq), 1, 1 FROM seq_1_to_" +
      lastNet);
  // Node 1 of each network is its root; one node in eight of the others is offline.
  db.Exec(
      "INSERT INTO node (network, node_no, serial, parent, props, created, updated) "
      "SELECT CONCAT('B:', seq DIV 8 + 1), seq MOD 8 + 1, CONCAT('SN', LPAD(seq, 7, '0')), "
      "IF(seq MOD 8 = 0, 0, 1), IF(seq MOD 8 = 0, "
      "'{\"node_type\":\"0\",\"online\":\"1\",\"mcu_ver\":\"1.0.0\",\"app_ver\":\"2.0.0\"}', "
      "CONCAT('{\"node_type\":\"1\",\"online\":\"', IF(seq MOD 8 = 5, '0', '1'), '\"}')), 1, 1 "
      "FROM seq_0_to_" +
      lastNode);
  // One run an hour per node, every other one with a node offline for five minutes of it.
  const std::string start = *db.Scalar("SELECT NOW() - INTERVAL 1 DAY");
  for (int h = 0; h < kRunsPerDay; ++h) {
    const std::string at = "'" + start + "' + INTERVAL " + std::to_string(h) + " HOUR";
    db.Exec(kColumns + "SELECT CONCAT('SN', LPAD(seq, 7, '0')), 0, 'ap', 'node_stats', " +
            (h % 2 ? "'11111011'" : "'11111111'") +
            ", 0, -1, 'A', CONCAT('net:', seq DIV 8 + 1, '@', " + std::to_string(h) + "), " + at +
            ", " + at + " + INTERVAL 59 MINUTE FROM seq_0_to_" + lastNode);
  }
}

void Pass(support::Connection& db, tabula::DB& pool, hub::NodeStatsCache& histories,
          const char* what, int networks) {
  const long long before = bench::ServerStatements(db);
  const auto start = std::chrono::steady_clock::now();
  const auto [count, err] = hub::updateNetStat(pool, histories, platform::SystemClock());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
  const double statements =
      static_cast<double>(bench::ServerStatements(db) - before - 1) / networks;
  std::printf("%-40s %6lld networks in %7.2f s, %5.1f statements/network\n", what,
              static_cast<long long>(count), s, statements);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int networks = argc > 1 ? std::atoi(argv[1]) : 10000;
  const bool keep = argc > 2 && std::string(argv[2]) == "1";
  std::optional<support::DbAddress> addr = support::DbAddressFromEnv();
  if (!addr || networks < 1) {
    std::fprintf(stderr, "usage: bench_netstat NETWORKS KEEP, with VANTOR_TEST_DB_* set\n");
    return 1;
  }
  addr->database.clear();
  support::Connection db(*addr);
  const std::string poolBytes = bench::RaiseBufferPool(db, kPoolBytes);
  bench::UseFilled(
      db, kSchema,
      [&] {
        return db.Scalar("SELECT COUNT(*) FROM network") == std::to_string(networks) &&
               db.Scalar("SELECT COUNT(*) FROM telemetry WHERE session NOT LIKE '%@new'") ==
                   std::to_string(static_cast<long long>(networks) * kNodesPerNetwork *
                                  kRunsPerDay);
      },
      [&] { Fill(db, networks); });
  db.Exec("TRUNCATE TABLE netstat");
  db.Exec("DELETE FROM telemetry WHERE session LIKE 'net:%@new'");
  addr->database = kSchema;
  const std::unique_ptr<tabula::DB> handle = support::OpenDb(*addr);
  tabula::DB* const pool = handle.get();

  bench::PrintRoundTrip(*pool, 40);

  // A cache per pass: the loop meets every history at most once a minute.
  {
    hub::NodeStatsCache histories([pool]() -> tabula::DB& { return *pool; });
    Pass(db, *pool, histories, "first pass (no rows yet)", networks);
  }
  db.Exec(kColumns +
          "SELECT serial, 0, 'ap', 'node_stats', '11111111', 0, -1, 'A', "
          "CONCAT('net:', SUBSTRING(network, 3), '@new'), NOW(3), NOW(3) FROM node "
          "WHERE node_no = 1");
  {
    hub::NodeStatsCache histories([pool]() -> tabula::DB& { return *pool; });
    Pass(db, *pool, histories, "pass after a new report each", networks);
    Pass(db, *pool, histories, "idle pass", networks);
  }
  if (!keep) db.Exec(std::string("DROP DATABASE ") + kSchema);
  db.Exec("SET GLOBAL innodb_buffer_pool_size=" + poolBytes);
  return 0;
}
