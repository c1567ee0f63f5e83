// Load on the node API "/api/node" of the running service (see run.sh):
//   bench_node_load --port P [--conns 128] [--seconds 10] [--writers 64] [--networks 16]
// Logs in as the stand-ins' local administrator, fills the service's database (the
// VANTOR_TEST_DB_* variables; database `vantor`) with --networks networks of eight nodes of
// that account, replacing the rows of an earlier run, then measures two things:
//   1. the node list (one network's page, the networks in turn) over --conns keep-alive
//      connections, with "/api/version" asked over 4 more connections in the same run;
//   2. --writers clients that each update their own node once a second, all at the start of
//      the second, for the given time: every update must answer its node's number.
// Prints requests per second, p50 and p99 of each; any failed request makes the driver end
// with status 1.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/load.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPerNetwork = 8;
constexpr std::uint64_t kLocalAccount = 13800000000ULL;  // the stand-ins' local administrator

std::string Network(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "B:78%06d", n);
  return name;
}
std::string Serial(int i) {
  char serial[24];
  std::snprintf(serial, sizeof serial, "NB-%04d-%05d", i / 99999, i % 99999 + 1);
  return serial;
}

// Replaces the benchmark's networks ("B:78" and six digits) and nodes ("NB-" serials). The
// nodes' versions are ones the stand-in knows, as a fleet's would be.
void Seed(support::Connection& db, int networks) {
  db.Exec("DELETE FROM vantor.node WHERE serial LIKE 'NB-%'");
  db.Exec("DELETE FROM vantor.network WHERE name LIKE 'B:78______'");
  std::string nets = "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ";
  std::string nodes =
      "INSERT INTO vantor.node (network,node_no,serial,parent,props,created,updated) VALUES ";
  for (int n = 0; n < networks; ++n) {
    nets += (n ? ",('" : "('") + Network(n) + "'," + std::to_string(kLocalAccount) + ",'net',1,1)";
    for (int k = 0; k < kPerNetwork; ++k) {
      const int i = n * kPerNetwork + k;
      nodes += std::string(i ? "," : "") + "('" + Network(n) + "'," + std::to_string(k + 1) + ",'" +
               Serial(i) + "'," + (k ? "1" : "0") + ",'{\"node_type\":\"" + (k ? "1" : "0") +
               "\",\"online\":\"1\",\"app_ver\":\"1.0.0\",\"mcu_ver\":\"1.0.0\"}'," +
               std::to_string(i + 1) + ",1)";
    }
  }
  db.Exec(nets);
  db.Exec(nodes);
}

std::string Login(int port) {
  const support::http::Response r = support::http::RoundTrip(
      port, "GET /api/login?t=local-admin&app=quillx&ver=90.0 HTTP/1.1\r\nHost: x\r\n\r\n");
  return platform::ParseJson(r.body)["data"]["token"];
}

void Print(const char* what, support::http::LoadResult& load) {
  std::printf("  %-10s %.0f/s (%lld answered, %lld failed), p50 %.2f ms, p99 %.2f ms\n", what,
              load.ok / load.seconds, static_cast<long long>(load.ok),
              static_cast<long long>(load.failed), support::Percentile(load.latencies, 0.50),
              support::Percentile(load.latencies, 0.99));
}

bool Answered(const support::http::Response& r, const std::string& want) {
  return r.status == 200 && r.body.find("\"code\": 200") != std::string::npos &&
         r.body.find(want) != std::string::npos;
}

// Each writer updates its node at the start of every second until the time is up.
support::http::LoadResult Writers(int port, const std::string& token, int writers, int seconds) {
  support::http::LoadResult out;
  std::mutex mu;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      support::http::LoadResult mine;
      try {
        support::http::RawClient client(port, std::chrono::seconds(30));
        const std::string body_head = "t=" + token + "&network=" + Network(w / kPerNetwork) +
                                      "&serial=" + Serial(w) + "&lock=0&props=remark:";
        const std::string want = "\"node_no\": " + std::to_string(w % kPerNetwork + 1);
        for (int s = 0; s < seconds; ++s) {
          std::this_thread::sleep_until(start + std::chrono::seconds(s));
          const std::int64_t rev = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() +
                                   s;
          const std::string body = body_head + std::to_string(s) + "&rev=" + std::to_string(rev);
          const Clock::time_point t0 = Clock::now();
          client.Send(
              "POST /api/node HTTP/1.1\r\nHost: x\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
          const support::http::Response r = client.ReadResponse();
          mine.latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (Answered(r, want)) {
            ++mine.ok;
          } else {
            ++mine.failed;
            const std::lock_guard lock(mu);
            std::cerr << "writer " << w << ": " << r.body << "\n";
          }
        }
      } catch (const std::exception& e) {
        ++mine.failed;
        const std::lock_guard lock(mu);
        std::cerr << "writer " << w << ": " << e.what() << "\n";
      }
      const std::lock_guard lock(mu);
      out.ok += mine.ok;
      out.failed += mine.failed;
      out.latencies.insert(out.latencies.end(), mine.latencies.begin(), mine.latencies.end());
    });
  }
  for (std::thread& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::stoi(support::Flag(argc, argv, "port", "0"));
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "128"));
  const int seconds = std::stoi(support::Flag(argc, argv, "seconds", "10"));
  const int writers = std::stoi(support::Flag(argc, argv, "writers", "64"));
  const int networks = std::stoi(support::Flag(argc, argv, "networks", "16"));
  const std::optional<support::DbAddress> address = support::DbAddressFromEnv();
  if (port == 0 || networks < 1 || writers > networks * kPerNetwork || !address) {
    std::cerr << "usage: bench_node_load --port P [--writers W <= 8 * networks] "
                 "(with VANTOR_TEST_DB_* set)\n";
    return 2;
  }
  support::DbAddress where = *address;
  where.database.clear();
  support::Connection db(where);
  Seed(db, networks);
  const std::string token = Login(port);

  support::http::LoadResult list, version;
  std::thread versions([&] {
    version = support::http::Drive(
        port, 4, std::chrono::seconds(seconds),
        [](int, std::int64_t) {
          return std::string("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
        },
        [](const support::http::Response& r) { return r.status == 200; });
  });
  const std::string total = "\"total\": " + std::to_string(kPerNetwork);
  list = support::http::Drive(
      port, conns, std::chrono::seconds(seconds),
      [&](int c, std::int64_t i) {
        return "GET /api/node?t=" + token + "&network=" + Network((c + i) % networks) +
               " HTTP/1.1\r\nHost: x\r\n\r\n";
      },
      [&](const support::http::Response& r) { return Answered(r, total); });
  versions.join();
  std::printf(
      "node list, one network of %d nodes each, %d connections (+4 on /api/version), %d s\n",
      kPerNetwork, conns, seconds);
  Print("list", list);
  Print("version", version);

  support::http::LoadResult writes = Writers(port, token, writers, seconds);
  std::printf("node updates, %d writers once a second each, %d s\n", writers, seconds);
  Print("updates", writes);
  return list.failed + version.failed + writes.failed == 0 ? 0 : 1;
}
