// The statistics' passes over many nodes on the private server (VANTOR_TEST_DB_*), in the
// schema bench_stats: nodes with a day of heartbeat records each, filled by the server itself
// in receipt-time order (all nodes' reports of one half hour per statement), then a traffic
// pass with nothing stored yet, a traffic pass with the buckets current, and a disconnect
// pass. Usage: bench_stats NODES KEEP (KEEP=1 leaves the schema for the next run). The
// server's buffer pool is raised to 2 GiB while it runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../db_figures.h"
#include "schema/schema.h"
#include "stats/status.h"
#include "stats/traffic.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"

namespace {

constexpr char kSchema[] = "bench_stats";
constexpr char kDay[] = "'2025-05-20 00:00:00'";
constexpr int kReports = 2880;  // a day every 30 s
constexpr int kReportsPerFill = 60;
constexpr int kBoots = 8;
constexpr long long kPoolBytes = 2LL << 30;

std::string Serial(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "SN%06d", n);
  return text;
}

void Fill(support::Connection& db, int nodes) {
  for (const schema::File& f : schema::Files()) {
    for (const char* t : {"node", "stats_status", "stats_traffic", "telemetry", "tv"}) {
      if (f.name == "schema/" + std::string(t) + ".sql") db.Exec(f.text);
    }
  }
  const std::string last = std::to_string(nodes - 1);
  db.Exec(
      "INSERT INTO node (network, node_no, serial, props, created, updated) "
      "SELECT CONCAT('B:', seq DIV 8), seq MOD 8 + 1, CONCAT('SN', LPAD(seq, 6, '0')), "
      "'{\"mcu_ver\":\"1.0.0\",\"app_ver\":\"2.0.0\"}', 1, 1 FROM seq_0_to_" +
      last);
  const std::string columns =
      "INSERT INTO telemetry (sn, at, src, prop, val_s, val_n, scale, level, session, created, "
      "updated) ";
  db.Exec(columns +
          "SELECT CONCAT('SN', LPAD(seq, 6, '0')), 0, 'ap', 'channels', '36,149', 0, -1, 'A', "
          "'net:1@0', " +
          kDay + ", " + kDay + " FROM seq_0_to_" + last);
  // Boots three hours apart; every other one comes back within a minute.
  db.Exec(columns +
          "SELECT CONCAT('SN', LPAD(n.seq, 6, '0')), 0, 'ap', 'sys_uptime', '', 1, 0, 'C', "
          "CONCAT('boot:', b.seq), " +
          kDay + " + INTERVAL b.seq * 3 HOUR + INTERVAL IF(b.seq MOD 2, 30, 300) SECOND, " + kDay +
          " + INTERVAL b.seq * 3 + 3 HOUR FROM seq_0_to_" + last + " n JOIN seq_0_to_" +
          std::to_string(kBoots - 1) + " b ORDER BY b.seq, n.seq");
  for (int from = 0; from < kReports; from += kReportsPerFill) {
    db.Exec(
        columns +
        "SELECT CONCAT('SN', LPAD(n.seq, 6, '0')), 0, 'ap', p.prop, '', (n.seq + r.seq) MOD 5000, "
        "0, 'G', CONCAT('run:', n.seq, '@', r.seq), " +
        kDay + " + INTERVAL r.seq * 30 SECOND, " + kDay +
        " + INTERVAL r.seq * 30 SECOND FROM seq_" + std::to_string(from) + "_to_" +
        std::to_string(from + kReportsPerFill - 1) + " r JOIN seq_0_to_" + last +
        " n JOIN (SELECT 'rate_up' AS prop UNION ALL SELECT 'rate_down') p "
        "ORDER BY r.seq, n.seq");
    if ((from / kReportsPerFill) % 8 == 7) {
      std::fprintf(stderr, "filled %d of %d reports\n", from + kReportsPerFill, kReports);
    }
  }
}

// Runs each(serial) for every node and prints the rate and the statements per node.
void Time(support::Connection& db, const char* what, int nodes,
          const std::function<void(const std::string&)>& each) {
  const long long before = bench::ServerStatements(db);
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < nodes; ++n) each(Serial(n));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double statements = static_cast<double>(bench::ServerStatements(db) - before - 1) / nodes;
  std::printf("%-44s %6d nodes in %7.2f s: %6.0f nodes/s, %5.1f statements/node\n", what, nodes, s,
              nodes / s, statements);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 5000;
  const bool keep = argc > 2 && std::string(argv[2]) == "1";
  std::optional<support::DbAddress> addr = support::DbAddressFromEnv();
  if (!addr || nodes < 1) {
    std::fprintf(stderr, "usage: bench_stats NODES KEEP, with VANTOR_TEST_DB_* set\n");
    return 1;
  }
  addr->database.clear();
  support::Connection db(*addr);
  // The day of records is about 170 MB per 100 nodes: a pool of 2 GiB holds the parts that
  // the fill and the passes touch, as a server of this size would.
  const std::string poolBytes = bench::RaiseBufferPool(db, kPoolBytes);
  bench::UseFilled(
      db, kSchema,
      [&] {
        return db.Scalar("SELECT COUNT(*) FROM node") == std::to_string(nodes) &&
               db.Scalar("SELECT COUNT(*) FROM telemetry WHERE prop='rate_up'") ==
                   std::to_string(static_cast<long long>(nodes) * kReports);
      },
      [&] { Fill(db, nodes); });
  db.Exec("TRUNCATE TABLE stats_traffic");
  db.Exec("TRUNCATE TABLE stats_status");
  addr->database = kSchema;
  const std::unique_ptr<tabula::DB> handle = support::OpenDb(*addr);
  tabula::DB* const pool = handle.get();

  // What one statement costs on this machine now, for reading the figures below.
  bench::PrintRoundTrip(*pool, 44);

  const auto traffic = [&](const std::string& sn) {
    for (const int agg : stats::kWidths) stats::aggNodeTraffic(*pool, sn, agg);
  };
  Time(db, "traffic pass, nothing stored (1,000 rows)", nodes, traffic);
  // Current up to the last report: each node's newest bucket holds it. The first pass finds
  // the newest rows out of the pool (the pass before read the oldest); the second finds them
  // where a running service keeps them, just written by the heartbeats.
  for (const char* cache :
       {"traffic pass, buckets current, cold", "traffic pass, buckets current"}) {
    db.Exec("TRUNCATE TABLE stats_traffic");
    for (const char* bucket :
         {"'2025-05-20 23:50', 10", "'2025-05-20 23:55', 5", "'2025-05-20 23:59', 1"}) {
      db.Exec(std::string("INSERT INTO stats_traffic (sn, at, agg, rate_u, rate_d, chans, sids) "
                          "SELECT serial, ") +
              bucket + ", 1, 1, '', '' FROM node");
    }
    Time(db, cache, nodes, traffic);
  }
  const stats::MasterVersion version = [](std::string_view, std::string_view) {
    return std::string("V1");
  };
  // The first recount reads the whole day; the next one only from its newest count's date.
  for (const char* what : {"disconnect pass, first (8 boots a day)", "disconnect pass, next"}) {
    Time(db, what, nodes,
         [&](const std::string& sn) { stats::apDisconnectCount(*pool, sn, version); });
  }
  std::printf("buckets written: %s, counts written: %s\n",
              db.Scalar("SELECT COUNT(*) FROM stats_traffic")->c_str(),
              db.Scalar("SELECT COUNT(*) FROM stats_status")->c_str());
  if (!keep) db.Exec(std::string("DROP DATABASE ") + kSchema);
  db.Exec("SET GLOBAL innodb_buffer_pool_size=" + poolBytes);
  return 0;
}
