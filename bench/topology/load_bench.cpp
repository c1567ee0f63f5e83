// Load on "/api/topology" of the running service beside "/api/version" (see run.sh):
//   bench_topology_load --port P --token T --owner N [--conns 128] [--version-conns 8]
//                       [--seconds 10] [--nets 20000] [--warm-nets 64]
// First fills the service's database (the VANTOR_TEST_DB_* variables; database `vantor`)
// with --nets networks of owner N, each full: eight nodes (a root, three children and four
// grandchildren) with two devices each, replacing the rows of an earlier run. Then two runs,
// each with --conns connections asking for one network's topology at a time and
// --version-conns connections asking for "/api/version" meanwhile:
//   warm  the connections take turns over the first --warm-nets networks, so nearly every
//         answer comes from the 3 s topology cache;
//   off   the connections take turns over all networks in one shared order, so a network is
//         asked again only after --nets requests; the run fails unless that spans more than
//         the cache's 3 s at the rate measured, i.e. unless every answer was computed.
// Prints requests per second, p50 and p99 of both endpoints per run. A reply that is not a
// full tree (or not the version) counts as failed and makes the driver end with status 1.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/load.h"

namespace {

constexpr int kBatch = 1000;
constexpr double kCacheSeconds = 3;

std::string NetName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "B:78%06d", n);
  return name;
}

// Appends row to the INSERT that head starts, running it every kBatch rows and at last.
class Batch {
 public:
  Batch(support::Connection& db, std::string head) : db_(db), head_(std::move(head)) {}
  void Add(const std::string& row) {
    sql_ += (n_++ % kBatch ? "," : head_) + row;
    if (n_ % kBatch == 0) Flush();
  }
  void Flush() {
    if (!sql_.empty()) db_.Exec(sql_);
    sql_.clear();
  }

 private:
  support::Connection& db_;
  std::string head_;
  std::string sql_;
  long n_ = 0;
};

// Networks "B:78" and six digits with nodes "HT-" and devices "ht:" of an earlier run go.
void Seed(support::Connection& db, int nets, std::uint64_t owner) {
  db.Exec("DELETE FROM vantor.device WHERE macaddr LIKE 'ht:%'");
  db.Exec("DELETE FROM vantor.node WHERE serial LIKE 'HT-%'");
  db.Exec("DELETE FROM vantor.network WHERE name LIKE 'B:78______'");
  Batch networks(db, "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ");
  Batch nodes(db,
              "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) "
              "VALUES ");
  Batch devices(db,
                "INSERT INTO vantor.device (network,node,type,macaddr,created,updated) VALUES ");
  // Node 1 is the root, 2 to 4 its children, 5 to 8 their children.
  constexpr int kParent[9] = {0, 0, 1, 1, 1, 2, 2, 3, 4};
  for (int n = 0; n < nets; ++n) {
    const std::string net = NetName(n);
    networks.Add("('" + net + "'," + std::to_string(owner) + ",'t',1,1)");
    for (int no = 1; no <= 8; ++no) {
      char row[256];
      std::snprintf(row, sizeof row,
                    "('%s',%d,'HT-%06d-%d',%d,'{\"app_ver\":\"1.0.0\",\"mcu_ver\":\"1.0.0\","
                    "\"node_name\":\"n%d\",\"online\":\"1\"}',%d,%d)",
                    net.c_str(), no, n, no, kParent[no], no, 1000 + no, 2000 + no);
      nodes.Add(row);
      for (int d = 0; d < 2; ++d) {
        std::snprintf(row, sizeof row, "('%s',%d,'net','ht:%06d:%d:%d',1,1)", net.c_str(), no, n,
                      no, d);
        devices.Add(row);
      }
    }
  }
  networks.Flush();
  nodes.Flush();
  devices.Flush();
}

struct Figures {
  support::http::LoadResult topo;
  support::http::LoadResult version;
};

Figures Run(int port, const std::string& token, int conns, int versionConns, int seconds,
            int nets) {
  std::atomic<std::int64_t> next{0};
  Figures f;
  std::thread version([&] {
    f.version = support::http::Drive(
        port, versionConns, std::chrono::seconds(seconds),
        [](int, std::int64_t) {
          return std::string("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        },
        [](const support::http::Response& r) {
          return r.status == 200 && r.body.find("\"code\": 200") != std::string::npos;
        });
  });
  f.topo = support::http::Drive(
      port, conns, std::chrono::seconds(seconds),
      [&](int, std::int64_t) {
        return "GET /api/topology?t=" + token + "&network=" + NetName(next++ % nets) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      },
      [](const support::http::Response& r) {
        return r.status == 200 && r.body.find("\"code\": 200") != std::string::npos &&
               r.body.find("\"level\": 2") != std::string::npos &&
               r.body.find("\"devices\": 2") != std::string::npos &&
               r.body.find("\"sys_ver\": \"1.0\"") != std::string::npos;
      });
  version.join();
  return f;
}

void Print(const char* what, support::http::LoadResult& r) {
  std::printf("  %-9s %8.0f/s (%lld answered, %lld failed), p50 %.2f ms, p99 %.2f ms\n", what,
              r.ok / r.seconds, static_cast<long long>(r.ok), static_cast<long long>(r.failed),
              support::Percentile(r.latencies, 0.50), support::Percentile(r.latencies, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::stoi(support::Flag(argc, argv, "port", "0"));
  const std::string token = support::Flag(argc, argv, "token", "");
  const std::uint64_t owner = std::stoull(support::Flag(argc, argv, "owner", "0"));
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "128"));
  const int versionConns = std::stoi(support::Flag(argc, argv, "version-conns", "8"));
  const int seconds = std::stoi(support::Flag(argc, argv, "seconds", "10"));
  const int nets = std::stoi(support::Flag(argc, argv, "nets", "20000"));
  const int warmNets = std::stoi(support::Flag(argc, argv, "warm-nets", "64"));
  const std::optional<support::DbAddress> address = support::DbAddressFromEnv();
  if (port == 0 || token.empty() || owner == 0 || warmNets < 1 || nets < warmNets || !address) {
    std::cerr << "usage: bench_topology_load --port P --token T --owner N [--nets N>=warm-nets] "
                 "(with VANTOR_TEST_DB_* set)\n";
    return 2;
  }
  support::DbAddress where = *address;
  where.database.clear();
  support::Connection db(where);
  Seed(db, nets, owner);

  bool ok = true;
  std::printf(
      "topology of a full network (8 nodes, levels 0-2, 16 devices), %d connections, "
      "beside /api/version on %d, %d s per run\n",
      conns, versionConns, seconds);
  for (const bool warm : {true, false}) {
    const int over = warm ? warmNets : nets;
    Figures f = Run(port, token, conns, versionConns, seconds, over);
    const double rate = f.topo.ok / f.topo.seconds;
    std::printf("cache %s (turns over %d networks)\n", warm ? "warm" : "off", over);
    Print("topology", f.topo);
    Print("version", f.version);
    ok = ok && f.topo.failed == 0 && f.version.failed == 0;
    if (!warm && rate * kCacheSeconds >= nets) {
      std::printf("  a network came back within %.0f s: raise --nets above %.0f\n", kCacheSeconds,
                  rate * kCacheSeconds);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
