// Failure bursts against the running service (see run.sh), as a fleet that loses its uplink
// or a client that fails all at once would make them:
//   bench_burst ws --port P --pid N [--conns 3000] [--seconds 5]
//     --conns gateway WebSocket subscribers on "/api/ws", then all of them closed at once, so
//     that the service logs every read failure with its call stack;
//   bench_burst fail --port P --pid N [--conns 3000] [--seconds 5]
//     --conns connections that each send one upload whose multipart body does not parse,
//     all at once: each is answered 500 with its call stack and logged with it.
// Meanwhile one keep-alive connection asks "/api/version" back to back; the driver prints
// that probe's p50, p99 and longest wait from the burst on for --seconds (or until the last
// failing upload is answered, when that is later), and the service's resident memory before
// the burst, at its peak and at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/driver.h"
#include "support/http_client/raw_client.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;

// conns gateway subscribers of one channel, upgraded and idle.
std::vector<std::unique_ptr<support::http::RawClient>> Subscribers(int port, long conns) {
  const std::string upgrade = support::http::WsUpgrade("/api/ws?chan=burst", "kestrel/bench");
  std::vector<std::unique_ptr<support::http::RawClient>> subs;
  for (long i = 0; i < conns; ++i) {
    subs.push_back(std::make_unique<support::http::RawClient>(port, std::chrono::seconds(60)));
    subs.back()->Send(upgrade);
    const support::http::Response r = subs.back()->ReadResponse();
    if (r.status != 101) throw std::runtime_error("upgrade refused: " + r.head);
  }
  return subs;
}

// An upload whose multipart body has no part: the form parser's failure is unexpected, so the
// answer carries the call stack and the failure is logged with it.
std::string FailingUpload() {
  const std::string body = "no parts here";
  return "POST /api/upload?t=burst&name=a HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "/api/version" back to back on one connection until stopped; latencies of the requests
// sent after Start (ms).
struct Probe {
  std::atomic<Clock::rep> from{Clock::time_point::max().time_since_epoch().count()};
  std::vector<double> latencies;
  long failed = 0;
  std::jthread thread;

  explicit Probe(int port) {
    thread = std::jthread([this, port](std::stop_token stop) {
      try {
        support::http::RawClient client(port, std::chrono::seconds(60));
        while (!stop.stop_requested()) {
          const Clock::time_point t0 = Clock::now();
          client.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          const support::http::Response r = client.ReadResponse();
          if (r.status != 200) ++failed;
          if (t0.time_since_epoch().count() >= from.load())
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } catch (const std::exception& e) {
        ++failed;
        std::fprintf(stderr, "probe: %s\n", e.what());
      }
    });
  }
  void Start() { from = Clock::now().time_since_epoch().count(); }
  void Stop() {
    thread.request_stop();
    thread.join();
  }
};

int Run(const std::string& mode, int port, pid_t pid, long conns, long seconds) {
  std::vector<std::unique_ptr<support::http::RawClient>> clients;
  if (mode == "ws") {
    clients = Subscribers(port, conns);
  } else {
    for (long i = 0; i < conns; ++i)
      clients.push_back(std::make_unique<support::http::RawClient>(port, std::chrono::seconds(60)));
  }
  Probe probe(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = support::RssKiB(pid);
  std::atomic<long> peak{before};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), support::RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  probe.Start();
  const Clock::time_point start = Clock::now();
  long answered = 0;
  long wrong = 0;
  if (mode == "ws") {
    for (auto& c : clients) c->Close();
  } else {
    const std::string request = FailingUpload();
    for (auto& c : clients) c->Send(request);
    for (auto& c : clients) {
      try {
        const support::http::Response r = c->ReadResponse();
        ++answered;
        if (r.body.find("\"code\":500") == std::string::npos) ++wrong;
      } catch (const std::exception& e) {
        if (++wrong == 1) std::fprintf(stderr, "upload: %s\n", e.what());
      }
    }
  }
  clients.clear();
  const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  probe.Stop();
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  sampler.request_stop();
  sampler.join();
  const long after = support::RssKiB(pid);

  std::vector<double>& lat = probe.latencies;
  const double longest = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  const std::size_t probes = lat.size();
  const double p50 = support::Percentile(lat, 0.5);
  const double p99 = support::Percentile(lat, 0.99);
  if (mode == "ws") {
    std::printf("%ld subscribers cut at once (%.0f ms to cut them):\n", conns, burst_ms);
  } else {
    std::printf(
        "%ld failing uploads at once (%ld answered, the last after %.0f ms; %ld not code 500):\n",
        conns, answered, burst_ms, wrong);
  }
  std::printf(
      "  /api/version over %.1f s: %zu answers, p50 %.2f ms, p99 %.2f ms, longest %.2f ms%s\n",
      window, probes, p50, p99, longest,
      probe.failed ? (", " + std::to_string(probe.failed) + " FAILED").c_str() : "");
  std::printf("  RSS before %.1f MB, peak %.1f MB, after %.1f MB\n", before / 1024.0, peak / 1024.0,
              after / 1024.0);
  return probe.failed || wrong ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "ws" && mode != "fail") {
    std::fprintf(stderr, "usage: bench_burst ws|fail --port P --pid N [--conns C] [--seconds S]\n");
    return 2;
  }
  const int port = std::atoi(support::Flag(argc, argv, "port", "0").c_str());
  const pid_t pid = std::atoi(support::Flag(argc, argv, "pid", "0").c_str());
  const long conns = std::atol(support::Flag(argc, argv, "conns", "3000").c_str());
  const long seconds = std::atol(support::Flag(argc, argv, "seconds", "5").c_str());
  try {
    return Run(mode, port, pid, conns, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_burst: %s\n", e.what());
    return 1;
  }
}
