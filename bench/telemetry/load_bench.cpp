// Load on "/api/telemetry" of the running service (see run.sh), posting from loopback as
// trusted gateways do:
//   bench_telemetry_load --port P [--conns 32] [--seconds 5] [--mcu 0|1] [--nodes 32]
// Each connection posts reports back to back on one keep-alive connection for the given
// time, as one of --nodes serials. Every report carries a network number of its own, so that
// its level-A row "app_reboot" is new and counts the report in table telemetry (the service's
// database, read through the VANTOR_TEST_DB_* variables). Once the load stops, the driver
// waits until every accepted report is stored, then prints the accepted and stored reports
// per second (over the time to the last store), request p50/p99 and the committer's records
// per second. With --mcu 1 each report also carries MCU data: counters, eight radio users
// and one link frame.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/base64.h"
#include "nimbus/request.h"
#include "support/db/test_db.h"
#include "support/driver.h"
#include "support/http_client/load.h"

namespace {

using Clock = std::chrono::steady_clock;

void Item(std::string& out, std::uint8_t type, const std::string& value) {
  out += static_cast<char>(type);
  out += static_cast<char>(value.size());
  out += value;
}

std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Every AP item type once, network net: 23 records.
std::string ApReport(std::uint32_t net) {
  std::string out;
  Item(out, 1, Le32(net));
  for (const std::uint8_t t : {5, 6, 7, 8, 9, 10, 16, 17, 18, 19, 21, 23, 24, 25, 29, 30, 31})
    Item(out, t, Le32(10000 + t));
  for (const std::uint8_t t : {2, 4, 22}) Item(out, t, "\x01");
  Item(out, 3, std::string("\x02\x00", 2));
  Item(out, 20, "\xC0\xA8\x01\x02");
  // (A counter of more than 18 digits would make the database refuse the report.)
  Item(out, 26, Le32(1u << 30) + Le32(1));
  Item(out, 27, Le32(1u << 31) + Le32(2));
  Item(out, 28, std::string("\x01\x00\x01\x02\x00\x01\x03\x00\x00", 9));
  return out;
}
constexpr int kApRecords = 23;

// Counters, eight radio users of 24 bytes (each exported with all 12 records), one link
// frame: 7 + 96 records.
std::string McuReport() {
  std::string out;
  Item(out, 0x11, std::string(10, '\x01'));
  Item(out, 0x22, std::string(12, '\x01'));
  std::string users(192, '\0');
  for (std::size_t i = 0; i < 8; ++i) {
    users[i * 24] = static_cast<char>(i + 1);
    users[i * 24 + 5] = 8;
    users[i * 24 + 7] = 1;
    users[i * 24 + 9] = 20;
    users[i * 24 + 21] = 5;
    users[i * 24 + 22] = static_cast<char>(-80);
  }
  Item(out, 0x21, users);
  Item(out, 0x23, std::string(13, '\x03'));
  return out;
}
constexpr int kMcuRecords = 7 + 8 * 12;

std::string Base64Form(const std::string& bytes) {
  return nimbus::QueryEscape(platform::text::EncodeBase64Std(bytes));
}

std::int64_t Stored(support::Connection& db) {
  return std::stoll(db.Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE prop='app_reboot' "
                              "AND sn LIKE 'BENCH-%'")
                        .value_or("0"));
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::stoi(support::Flag(argc, argv, "port", "0"));
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "32"));
  const int nodes = std::stoi(support::Flag(argc, argv, "nodes", "32"));
  const int seconds = std::stoi(support::Flag(argc, argv, "seconds", "5"));
  const bool mcu = support::Flag(argc, argv, "mcu", "0") == "1";
  const std::optional<support::DbAddress> address = support::DbAddressFromEnv();
  if (port == 0 || !address) {
    std::cerr << "usage: bench_telemetry_load --port P (with VANTOR_TEST_DB_* set)\n";
    return 2;
  }
  support::DbAddress where = *address;
  where.database.clear();
  support::Connection db(where);
  const std::int64_t before = Stored(db);
  const std::string mp = mcu ? "&mp=" + Base64Form(McuReport()) : "";
  const int perReport = kApRecords + (mcu ? kMcuRecords : 0);

  std::atomic<std::uint32_t> nextNet{static_cast<std::uint32_t>(before + 1) * 1000u};
  const Clock::time_point start = Clock::now();
  support::http::LoadResult load = support::http::Drive(
      port, conns, std::chrono::seconds(seconds),
      [&](int c, std::int64_t) {
        const std::string form = "sn=BENCH-" + std::to_string(c % nodes) +
                                 "&ap=" + Base64Form(ApReport(nextNet.fetch_add(1))) + mp;
        return "POST /api/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
      },
      [](const support::http::Response& r) {
        return r.status == 200 && r.body.find("\"code\": 200") != std::string::npos;
      });
  const Clock::time_point loadEnd = Clock::now();
  const std::int64_t accepted = load.ok;
  std::int64_t stored = Stored(db) - before;
  const Clock::time_point drainDeadline = loadEnd + std::chrono::seconds(120);
  while (stored < accepted && Clock::now() < drainDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = Stored(db) - before;
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s reports (%d records each), %d connections, %d nodes, %d s\n",
              mcu ? "AP+MCU" : "AP-only", perReport, conns, nodes, seconds);
  std::printf("  accepted      %lld (%.0f/s during the load), failed %lld\n",
              static_cast<long long>(accepted), accepted / load.seconds,
              static_cast<long long>(load.failed));
  std::printf("  stored        %lld, %.0f reports/s (to the last store, %.2f s)\n",
              static_cast<long long>(stored), stored / total, total);
  std::printf("  request       p50 %.2f ms, p99 %.2f ms\n",
              support::Percentile(load.latencies, 0.50), support::Percentile(load.latencies, 0.99));
  std::printf("  committer     %.0f records/s\n", static_cast<double>(stored) * perReport / total);
  return stored == accepted ? 0 : 1;
}
