// The service's resident memory while WebSocket readers never read, and after they leave (see
// run.sh):
//   bench_ws_memory --port P --pid N [--readers 1] [--events 1100] [--size 255000]
//                   [--settle 3]
//     --readers gateway subscribers of one channel that never read, one subscriber that reads
//     everything, and one gateway that publishes --events events on that channel, each
//     carrying --size bytes of '<' (six bytes each once the service escapes them). Prints how
//     long the publishing took and whether the reading subscriber got every event (the
//     publisher is never held up by the stalled ones), the service's resident memory before,
//     at its peak while they were stalled, once the events were out and --settle seconds after
//     every peer left, and how many stalled readers the service cut (found out once the memory
//     once published is read, by reading what the sockets still hold for them).
#include <sys/types.h>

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
using support::http::RawClient;

std::unique_ptr<RawClient> Gateway(int port, const std::string& chan,
                                   std::chrono::seconds wait = std::chrono::seconds(120)) {
  auto c = std::make_unique<RawClient>(port, wait);
  c->Send(support::http::WsUpgrade("/api/ws?chan=" + chan, "kestrel/bench"));
  const support::http::Response r = c->ReadResponse();
  if (r.status != 101) throw std::runtime_error("upgrade refused: " + r.head);
  return c;
}

double Mb(long kib) { return kib / 1024.0; }

// Whether the service has cut c: it ended the connection, or its end comes once what the
// sockets hold is read (a close in order waits behind what the peer has not read). A service
// that still keeps more than that for c, or nothing, has not.
bool WasCut(RawClient& c) {
  if (c.HungUp()) return true;
  std::size_t read = 0;
  try {
    while (read < (64u << 20)) read += support::http::ReadWsFrame(c).size();
  } catch (const std::runtime_error& e) {
    return std::string(e.what()).find("time-out") == std::string::npos;
  }
  return false;
}

int Run(int port, pid_t pid, long readers, long events, long size, long settle) {
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (long i = 0; i < readers; ++i)
    stalled.push_back(Gateway(port, "stall", std::chrono::seconds(5)));
  std::unique_ptr<RawClient> live = Gateway(port, "stall");
  std::unique_ptr<RawClient> publisher = Gateway(port, "pub");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = support::RssKiB(pid);
  support::PeakRss sampler(pid);

  long received = 0;
  std::string failure;
  std::jthread reader([&] {
    try {
      while (received < events) {
        if (support::http::ReadWsFrame(*live).find(R"("subj":"stall")") != std::string::npos)
          ++received;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const std::string frame = support::http::WsTextFrame(
      R"({"data":{"pad":")" + std::string(static_cast<std::size_t>(size), '<') +
      R"("},"chan":"stall","subj":"stall","net":"","time":0})");
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < events; ++i) publisher->Send(frame);
  const double sent_s = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  const double got_s = std::chrono::duration<double>(Clock::now() - start).count();
  const long held = support::RssKiB(pid);
  long cut = 0;
  for (const auto& c : stalled) cut += WasCut(*c) ? 1 : 0;

  stalled.clear();
  live.reset();
  publisher.reset();
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long peak = sampler.Stop();
  const long after = support::RssKiB(pid);

  std::printf("%ld reader(s) that never read, %ld events of %ld bytes of '<':\n", readers, events,
              size);
  std::printf("  published in %.2f s; the reading subscriber had %ld of them after %.2f s%s\n",
              sent_s, received, got_s, failure.empty() ? "" : (" (" + failure + ")").c_str());
  std::printf("  stalled readers cut by the service: %ld of %ld\n", cut, readers);
  std::printf(
      "  RSS before %.1f MB, peak %.1f MB, once published %.1f MB, %ld s after all left %.1f MB\n",
      Mb(before), Mb(peak), Mb(held), settle, Mb(after));
  return received == events ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = std::atoi(support::Flag(argc, argv, "port", "0").c_str());
  const pid_t pid = std::atoi(support::Flag(argc, argv, "pid", "0").c_str());
  const long readers = std::atol(support::Flag(argc, argv, "readers", "1").c_str());
  const long events = std::atol(support::Flag(argc, argv, "events", "1100").c_str());
  const long size = std::atol(support::Flag(argc, argv, "size", "255000").c_str());
  const long settle = std::atol(support::Flag(argc, argv, "settle", "3").c_str());
  try {
    return Run(port, pid, readers, events, size, settle);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ws_memory: %s\n", e.what());
    return 1;
  }
}
