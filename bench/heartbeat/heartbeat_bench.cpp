// Heartbeat load on the real service: node items saved per second by the one worker, and the
// request latency of gateways waiting at the hand-over.
//   bench_heartbeat --vantor BIN [--networks 64] [--requests 2000] [--conns 64] [--delay-ms 0]
// The database comes from the VANTOR_TEST_DB_* variables (the service needs port 3306 and
// user vantor; its database `vantor` is emptied first). The driver serves the central
// service itself (master keys, "/api/fwver" answering after --delay-ms), starts the service
// with debug logging off in a temporary directory, seeds --networks networks of 8 nodes and
// sends token-less heartbeats from loopback over --conns keep-alive connections: one network
// per request, 8 node lines (rates, versions, runtime_id, online; channels changing every
// tenth time) and 2 device lines. The clock runs from the first request until the last batch
// is committed: a last empty batch is taken by the worker only after every earlier one is
// saved, and the node rows' updated are then polled to check that every node was saved.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbus/request.h"
#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/raw_client.h"
#include "support/standin/standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request of one network in one round.
std::string Request(int net, int round) {
  std::string target = "/api/heartbeat?netid=" + std::to_string(1000 + net) + "&type=node";
  const char* channels = (round / 10) % 2 == 0 ? "36,40" : "36,44";
  for (int no = 1; no <= 8; ++no) {
    const std::string line = "_nodeid:" + std::to_string(no) +
                             ",_parent:" + std::to_string(no == 1 ? 0 : 1) +
                             ",online:1,runtime_id:" + std::to_string(7000 + no) +
                             ",rate_up:" + std::to_string(round * 10 + no) +
                             ",rate_down:" + std::to_string(round * 20 + no) +
                             ",app_ver:1.2.3,mcu_ver:4.5.6,channels:" + channels;
    target += "&props=" + nimbus::QueryEscape(line);
  }
  for (int d = 0; d < 2; ++d) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:00:%02x", net >> 8 & 255, net & 255, d);
    target +=
        "&props=" + nimbus::QueryEscape(std::string("_type:net,_nodeid:") + std::to_string(d + 1) +
                                        ",meshin:1,device_ip:10.0.0." + std::to_string(d + 2) +
                                        ",macaddr:" + mac);
  }
  return "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

class Service {
 public:
  Service(const std::string& binary, const fs::path& dir, const support::DbAddress& db,
          int centralPort, int port)
      : port_(port) {
    const fs::path conf = dir / "vantor.yaml";
    std::ofstream(conf) << "service: {environ: bench}\n"
                        << "self_addr: \"127.0.0.1:" << port << "\"\n"
                        << "token_seed: \"000102030405060708090a0b0c0d0e0f\"\n"
                        << "db_host: \"" << db.host << "\"\ndb_pass: \"" << db.password << "\"\n"
                        << "port: " << port << "\n"
                        << "atrium: {proto: http, host: 127.0.0.1, port: " << centralPort
                        << ", ident: \"01\"}\n"
                        << "beacon: {url: \"http://127.0.0.1:" << centralPort
                        << "\", env: bench, host: bench}\n"
                        << "api_log: {logger: \"127.0.0.1:" << centralPort << "\"}\n"
                        << "upload_cfg: {queue: \"" << (dir / "queue").string() << "\", store: \""
                        << (dir / "store").string() << "\"}\n"
                        << "logging: {path: logs, debug: false}\n";
    std::vector<std::string> args{binary, "-conf", conf.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir / "service.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1200; ++i) {
      try {
        support::http::RoundTrip(port, "GET /api/version HTTP/1.1\r\nHost: bench\r\n\r\n");
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    throw std::runtime_error("the service did not start; see " + out);
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = support::Flag(argc, argv, "vantor", "");
  const int networks = std::stoi(support::Flag(argc, argv, "networks", "64"));
  const int requests = std::stoi(support::Flag(argc, argv, "requests", "2000"));
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "64"));
  const int delayMs = std::stoi(support::Flag(argc, argv, "delay-ms", "0"));
  std::optional<support::DbAddress> db = support::DbAddressFromEnv();
  if (binary.empty() || !db) {
    std::cerr << "bench_heartbeat: --vantor BIN and VANTOR_TEST_DB_* are needed\n";
    return 2;
  }
  db->database.clear();
  {
    support::Connection admin(*db);
    admin.RecreateDatabase("vantor");
  }

  standin::Server central;
  standin::ServeMasterKeys(central, {{0, "0x00112233445566778899aabbccddeeff"}});
  central.Route("POST", "/api/event", standin::Status(200, "ok"));
  central.Route("POST", "/api/submit", standin::Envelope(200));
  central.Route("GET", "/api/fwver",
                standin::Slow(standin::Envelope(200, "9.9.9"), std::chrono::milliseconds(delayMs)));

  const fs::path dir =
      fs::temp_directory_path() / ("vantor-hb-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::int64_t seeded = 0;
  double seconds = 0;
  std::vector<double> latency;
  std::atomic<int> failed{0};
  std::string saved;
  double dbTrip = 0, httpTrip = 0;
  {
    Service service(binary, dir, *db, central.Port(), support::http::FreePort());
    db->database = "vantor";
    support::Connection sql(*db);
    seeded = NowMillis();
    std::string nets, nodes;
    for (int n = 0; n < networks; ++n) {
      const std::string name = "'B:" + std::to_string(1000 + n) + "'";
      nets += (n ? "," : "") + ("(" + name + ",1,'bench',1,1)");
      for (int no = 1; no <= 8; ++no) {
        nodes += (nodes.empty() ? "" : ",") +
                 ("(" + name + "," + std::to_string(no) + ",'BN-" + std::to_string(n) + "-" +
                  std::to_string(no) + "','{}',1," + std::to_string(seeded) + ")");
      }
    }
    sql.Exec("INSERT INTO network (name,owner,title,created,updated) VALUES " + nets);
    sql.Exec("INSERT INTO node (network,node_no,serial,props,created,updated) VALUES " + nodes);

    std::atomic<int> next{0};
    std::mutex mu;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&] {
        support::http::RawClient client(service.Port(), std::chrono::seconds(120));
        std::vector<double> mine;
        for (int i; (i = next++) < requests;) {
          const std::string request = Request(i % networks, i / networks);
          const auto t0 = Clock::now();
          client.Send(request);
          const support::http::Response r = client.ReadResponse();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (r.body.find("\"code\": 200,") == std::string::npos && failed++ == 0) {
            std::cerr << "refused: " << r.raw << "\n";
          }
        }
        const std::lock_guard lock(mu);
        latency.insert(latency.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& t : threads) t.join();
    // Taken only once the worker has saved everything before it.
    support::http::RoundTrip(service.Port(),
                             "GET /api/heartbeat?netid=1000 HTTP/1.1\r\nHost: bench\r\n\r\n");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What one round trip to the database and to the central service costs on this machine
    // now: the worker makes about 31 of them per batch.
    {
      const auto t0 = Clock::now();
      for (int i = 0; i < 2000; ++i) sql.Exec("DO 1");
      dbTrip = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2000;
      support::http::RawClient client(central.Port());
      const auto t1 = Clock::now();
      for (int i = 0; i < 500; ++i) {
        client.Send("GET /api/fwver?vers=x HTTP/1.1\r\nHost: bench\r\n\r\n");
        client.ReadResponse();
      }
      httpTrip = std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / 500;
    }
    const std::string all = std::to_string(networks * 8);
    for (int i = 0; i < 600; ++i) {
      saved = sql.Scalar("SELECT COUNT(*) FROM node WHERE updated > " + std::to_string(seeded))
                  .value_or("0");
      if (saved == all || requests < networks) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  fs::remove_all(dir);

  const auto pct = [&](double p) { return support::Percentile(latency, p); };
  const double items = 8.0 * (requests - failed.load());
  std::printf(
      "fwver delay %d ms: %d requests (%d refused) over %d connections, %d networks: "
      "%.0f node items in %.2f s = %.0f node items/s; request p50 %.1f ms, p99 %.1f ms; "
      "nodes saved %s of %d; one database round trip %.0f us, one version look-up %.0f us\n",
      delayMs, requests, failed.load(), conns, networks, items, seconds, items / seconds, pct(0.5),
      pct(0.99), saved.c_str(), networks * 8, dbTrip, httpTrip);
  return failed.load() == 0 ? 0 : 1;
}
