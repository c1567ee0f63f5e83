// Failure bursts against the running service (see run.sh), as a fleet that loses its uplink
// or a client that fails all at once would make them:
//   bench_burst ws --port P --pid N [--conns 3000] [--seconds 5]
//     --conns gateway WebSocket subscribers on "/api/ws", then all of them closed at once, so
//     that the service logs every read failure with its call stack;
//   bench_burst fail --port P --pid N [--conns 3000] [--seconds 5]
//     --conns connections that each send one upload whose multipart body does not parse,
//     all at once: each is answered 500 with its call stack and logged with it;
//   bench_burst idle --port P --pid N [--conns 3000] [--seconds 5]
//     --conns connections opened one after the other as fast as they connect, none of them
//     sending anything (past the service's limit of open files when run.sh lowers it), then
//     held; a second probe asks on a new connection each time. Also prints how many of the
//     older and of the newer half of them the service closed, and the CPU time it used for a
//     second after the probes stopped, with them still held;
//   bench_burst sessions --port P --pid N [--conns 3000] [--seconds 5]
//     --conns gateway WebSocket sessions that never read, asked for one after the other as
//     fast as the service answers, then held: prints how many the service admitted, refused
//     (503) and cut before an answer, and the resident memory each admitted one costs; a
//     second probe asks on a new connection each time.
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
// sent after Start (ms). A request that fails (not answered within 10 s, or not 200) counts
// as failed with the time it took, and the probe goes on, on a new connection.
struct Probe {
  std::atomic<Clock::rep> from{Clock::time_point::max().time_since_epoch().count()};
  std::vector<double> latencies;
  long failed = 0;
  std::jthread thread;

  // fresh: each request on a new connection (the time to connect counts).
  explicit Probe(int port, bool fresh = false) {
    thread = std::jthread([this, port, fresh](std::stop_token stop) {
      std::unique_ptr<support::http::RawClient> client;
      while (!stop.stop_requested()) {
        const Clock::time_point t0 = Clock::now();
        bool ok = false;
        try {
          if (fresh || !client)
            client = std::make_unique<support::http::RawClient>(port, std::chrono::seconds(10));
          client->Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          ok = client->ReadResponse().status == 200;
        } catch (const std::exception& e) {
          if (failed == 0) std::fprintf(stderr, "probe: %s\n", e.what());
        }
        if (!ok) {
          ++failed;
          client.reset();
        }
        if (t0.time_since_epoch().count() >= from.load())
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void Start() { from = Clock::now().time_since_epoch().count(); }
  void Stop() {
    thread.request_stop();
    thread.join();
  }
};

// One probe's line: its answers from the burst on, over window seconds.
void PrintProbe(const char* name, Probe& probe, double window) {
  std::vector<double>& lat = probe.latencies;
  const double longest = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  const std::size_t probes = lat.size();
  const double p50 = support::Percentile(lat, 0.5);
  const double p99 = support::Percentile(lat, 0.99);
  std::printf(
      "  /api/version%s over %.1f s: %zu answers, p50 %.2f ms, p99 %.2f ms, longest %.2f ms%s\n",
      name, window, probes, p50, p99, longest,
      probe.failed ? (", " + std::to_string(probe.failed) + " FAILED").c_str() : "");
}

// What became of the sessions asked for.
struct Asked {
  long admitted = 0;
  long refused = 0;  // 503 before the handshake
  long cut = 0;      // closed without an answer, or another answer
};

// conns gateway sessions asked for on channel "idle": those admitted go to clients.
Asked AskSessions(int port, long conns,
                  std::vector<std::unique_ptr<support::http::RawClient>>& clients) {
  const std::string upgrade = support::http::WsUpgrade("/api/ws?chan=idle", "kestrel/bench");
  Asked asked;
  for (long i = 0; i < conns; ++i) {
    auto c = std::make_unique<support::http::RawClient>(port, std::chrono::seconds(10));
    try {
      c->Send(upgrade);
      const int status = c->ReadResponse().status;
      if (status == 101) {
        ++asked.admitted;
        clients.push_back(std::move(c));
      } else {
        ++(status == 503 ? asked.refused : asked.cut);
      }
    } catch (const std::exception&) {
      ++asked.cut;
    }
  }
  return asked;
}

int Run(const std::string& mode, int port, pid_t pid, long conns, long seconds) {
  std::vector<std::unique_ptr<support::http::RawClient>> clients;
  if (mode == "ws") {
    clients = Subscribers(port, conns);
  } else if (mode == "fail") {
    for (long i = 0; i < conns; ++i)
      clients.push_back(std::make_unique<support::http::RawClient>(port, std::chrono::seconds(60)));
  }
  Probe probe(port);
  std::unique_ptr<Probe> fresh;
  if (mode == "idle" || mode == "sessions") fresh = std::make_unique<Probe>(port, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = support::RssKiB(pid);
  support::PeakRss sampler(pid);

  probe.Start();
  if (fresh) fresh->Start();
  const Clock::time_point start = Clock::now();
  long answered = 0;
  long wrong = 0;
  double cpu = 0;
  long closed_old = 0;
  long closed_new = 0;
  Asked asked;
  long held = 0;
  if (mode == "sessions") {
    asked = AskSessions(port, conns, clients);
    held = support::RssKiB(pid);
  } else if (mode == "ws") {
    for (auto& c : clients) c->Close();
  } else if (mode == "fail") {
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
  } else if (mode == "idle") {
    for (long i = 0; i < conns; ++i)
      clients.push_back(std::make_unique<support::http::RawClient>(port, std::chrono::seconds(60)));
  }
  const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (mode == "idle" || mode == "sessions") {
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    for (std::size_t i = 0; i < clients.size(); ++i)
      (i < clients.size() / 2 ? closed_old : closed_new) += clients[i]->HungUp() ? 1 : 0;
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  probe.Stop();
  if (fresh) fresh->Stop();
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  if (mode == "idle") {
    // The service at rest at the limit: what it holds still held, nothing new coming.
    const double cpu0 = support::CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu = support::CpuSeconds(pid) - cpu0;
  }
  clients.clear();
  const long peak = sampler.Stop();
  const long after = support::RssKiB(pid);

  if (mode == "ws") {
    std::printf("%ld subscribers cut at once (%.0f ms to cut them):\n", conns, burst_ms);
  } else if (mode == "fail") {
    std::printf(
        "%ld failing uploads at once (%ld answered, the last after %.0f ms; %ld not code 500):\n",
        conns, answered, burst_ms, wrong);
  } else if (mode == "sessions") {
    std::printf(
        "%ld gateway sessions asked for (%.0f ms): %ld admitted, %ld refused (503), %ld cut "
        "before an answer; %ld admitted ones ended while held\n",
        conns, burst_ms, asked.admitted, asked.refused, asked.cut, closed_old + closed_new);
    if (asked.admitted > 0)
      std::printf("  RSS %.1f KiB a session\n",
                  static_cast<double>(held - before) / static_cast<double>(asked.admitted));
  } else {
    std::printf("%ld idle connections (%.0f ms to open them):\n", conns, burst_ms);
    std::printf(
        "  the service closed %ld of the older half and %ld of the newer half; held so, with "
        "nothing new coming, it used %.0f%% of a core\n",
        closed_old, closed_new, cpu * 100);
  }
  PrintProbe("", probe, window);
  if (fresh) PrintProbe(" on new connections", *fresh, window);
  std::printf("  RSS before %.1f MB, peak %.1f MB, after %.1f MB\n", before / 1024.0, peak / 1024.0,
              after / 1024.0);
  return probe.failed || (fresh && fresh->failed) || wrong ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "ws" && mode != "fail" && mode != "idle" && mode != "sessions") {
    std::fprintf(stderr,
                 "usage: bench_burst ws|fail|idle|sessions --port P --pid N [--conns C] "
                 "[--seconds S]\n");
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
