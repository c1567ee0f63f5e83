// Load benchmark of "/api/ws" on loopback.
//
//   bench_ws serve [--seconds S]   the platform server with the WebSocket endpoints as the
//     service declares them (gateways admitted from loopback, the service's relay and its
//     filter); prints "port=P pid=N" and serves until SIGTERM or S seconds (default 600).
//   bench_ws fanout --port P --pid N [--subs K] [--events E] [--window W] [--pad B]
//                   [--client-threads T]
//     (a) K gateway subscribers of one channel and one publishing connection: events per
//     second with every subscriber receiving every event (at most W events in flight),
//     delivered frames per second and the p99 publish-to-receive latency; then the same with
//     one more subscriber that never reads, which must end closed while the rate holds
//     (events carry B bytes of padding, so that its socket buffers fill and its queue grows).
//   bench_ws latency --port P [--subs K] [--events E] [--gap G] [--pad B] [--client-threads T]
//     K gateway subscribers of one channel; E events published one at a time, each G ms
//     after the previous one reached every subscriber (its text carries B bytes of padding): p50,
//     p99 and max of the time from the publisher's send to the last subscriber's receipt (the first
//     10 events warm up).
//   bench_ws idle --port P --pid N [--conns C]
//     (b) the server's RSS with C idle subscribed connections minus its RSS before, per
//     connection.
// The two halves run as separate processes so that the server's memory is its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "vantor/api_ws.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}
long Flag(const std::map<std::string, std::string>& f, const char* name, long def) {
  const auto it = f.find(name);
  return it == f.end() ? def : std::atol(it->second.c_str());
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

long RssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::atomic<bool> g_stop{false};

int Serve(const std::map<std::string, std::string>& f) {
  platform::http::Mux mux;
  vantor::api_ws::declare({&mux});
  platform::http::ServerOptions options;
  platform::http::Server server(mux.AsHandler(), options);
  if (const std::string err = server.Listen(); !err.empty()) {
    std::fprintf(stderr, "listen: %s\n", err.c_str());
    return 1;
  }
  std::printf("port=%d pid=%d\n", server.Port(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  signal(SIGTERM, [](int) { g_stop = true; });
  std::thread stopper([&] {
    const auto end = Clock::now() + std::chrono::seconds(Flag(f, "--seconds", 600));
    while (!g_stop && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
  });
  server.Serve();
  stopper.join();
  std::_Exit(0);  // the relay still holds sessions of the stopped loops
}

using Ws = websocket::stream<beast::tcp_stream>;

std::unique_ptr<Ws> Dial(asio::io_context& ioc, int port, const std::string& chan) {
  auto ws = std::make_unique<Ws>(ioc);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(beast::http::field::user_agent, "kestrel/bench"); }));
  ws->handshake("127.0.0.1", "/api/ws?chan=" + chan);
  return ws;
}

// One subscriber: reads until the run is over, noting each event's latency.
struct Sub {
  std::unique_ptr<Ws> ws;
  beast::flat_buffer buf;
  std::vector<std::int64_t>* latencies;  // its thread's
};

// The client's side of a fan-out run. Subscribers are spread over several threads (one
// io_context each) so that the client keeps up with the server; the publisher has a thread
// of its own and keeps at most `window` events in flight (sent, not yet seen by everyone).
struct Fanout {
  std::vector<std::unique_ptr<asio::io_context>> iocs;  // [0]: the publisher's
  std::vector<std::vector<std::int64_t>> latencies;     // per thread, microseconds
  std::vector<std::unique_ptr<Sub>> subs;
  std::unique_ptr<Ws> pub;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_at;  // per event
  std::unique_ptr<std::atomic<int>[]> received;          // per event: subscribers that have it
  std::atomic<long> completed{0};
  long events = 0, window = 0, next = 0;  // next: publisher's thread only
  bool writing = false;                   // publisher's thread only
  std::string pad;

  bool Done() const { return completed.load() >= events; }

  void Read(Sub& s) {
    s.ws->async_read(s.buf, [this, &s](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string text = beast::buffers_to_string(s.buf.data());
      s.buf.consume(s.buf.size());
      const auto at = text.find("\"seq\":");
      if (at != std::string::npos) {
        const long seq = std::atol(text.c_str() + at + 6);
        s.latencies->push_back(NowMicros() - sent_at[seq].load());
        if (received[seq].fetch_add(1) + 1 == static_cast<int>(subs.size())) {
          completed.fetch_add(1);
          asio::post(*iocs[0], [this] { Pump(); });
        }
      }
      if (!Done()) Read(s);
    });
  }

  void Pump() {
    if (writing || next >= events || next - completed.load() >= window) return;
    writing = true;
    const long seq = next++;
    auto text =
        std::make_shared<std::string>(R"({"chan":"bench","subj":"load","net":"","data":{"seq":)" +
                                      std::to_string(seq) + R"(,"pad":")" + pad + R"("}})");
    sent_at[seq].store(NowMicros());
    pub->async_write(asio::buffer(*text), [this, text](beast::error_code ec, std::size_t) {
      writing = false;
      if (!ec) Pump();
    });
  }
};

void RunFanout(int port, long subs, long events, long window, long pad, long threads,
               bool stalled) {
  Fanout f;
  f.pad.assign(static_cast<std::size_t>(pad), 'p');
  f.events = events;
  f.window = window;
  f.sent_at = std::make_unique<std::atomic<std::int64_t>[]>(events);
  f.received = std::make_unique<std::atomic<int>[]>(events);
  for (long i = 0; i <= threads; ++i) f.iocs.push_back(std::make_unique<asio::io_context>());
  f.latencies.resize(threads + 1);
  for (long i = 0; i < subs; ++i) {
    auto s = std::make_unique<Sub>();
    const long t = 1 + i % threads;
    s->ws = Dial(*f.iocs[t], port, "bench");
    s->latencies = &f.latencies[t];
    f.subs.push_back(std::move(s));
  }
  std::unique_ptr<Ws> stuck;
  if (stalled) stuck = Dial(*f.iocs[0], port, "bench");
  f.pub = Dial(*f.iocs[0], port, "pub");
  for (auto& s : f.subs) f.Read(*s);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(120);
  asio::post(*f.iocs[0], [&f] { f.Pump(); });
  // Idle moments must not stop a loop: the publisher waits for its window to open.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& ioc : f.iocs) busy.push_back(asio::make_work_guard(*ioc));
  std::vector<std::thread> runners;
  for (long t = 0; t <= threads; ++t) {
    runners.emplace_back([&f, &deadline, t] {
      asio::io_context& ioc = *f.iocs[t];
      while (!f.Done() && Clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(50));
    });
  }
  for (auto& r : runners) r.join();
  busy.clear();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : f.subs) {
    beast::error_code ignored;
    beast::get_lowest_layer(*s->ws).socket().close(ignored);
  }
  for (long t = 1; t <= threads; ++t) {
    f.iocs[t]->restart();
    f.iocs[t]->run();
  }
  std::vector<std::int64_t> all;
  for (const auto& l : f.latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1000.0;
  };
  const long completed = f.completed.load();
  std::printf(
      "%-28s events/s %9.0f  frames/s %10.0f  p50 %7.2f ms  p99 %7.2f ms  (%ld of %ld "
      "events)\n",
      stalled ? "with one stalled subscriber" : "all subscribers reading", completed / secs,
      completed * static_cast<double>(subs) / secs, pct(0.5), pct(0.99), completed, events);
  if (stuck) {
    // Drain what reached it: the server must have closed it once its queue passed the bound.
    asio::io_context& ioc = *f.iocs[0];
    long frames = 0;
    bool closed = false;
    std::string why;
    beast::flat_buffer buf;
    std::function<void()> next = [&] {
      stuck->async_read(buf, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          closed = ec != asio::error::operation_aborted;
          why = ec.message();
          return;
        }
        ++frames;
        buf.consume(buf.size());
        next();
      });
    };
    next();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    beast::error_code ignored;
    beast::get_lowest_layer(*stuck).socket().close(ignored);
    ioc.restart();
    ioc.run();
    std::printf(
        "stalled subscriber: %ld frames read, then %s\n", frames,
        closed ? ("closed by the server (" + why + ")").c_str() : "still open (NOT closed)");
  }
}

// One event at a time to every subscriber: the fan-out's own latency, without events
// queueing behind each other. Beast makes the connections; their sockets are then read
// directly, a batch of ready ones per epoll_wait and one recv each, so that the client's
// cost per message stays small beside the server's.
struct Latency {
  long subs = 0;
  std::atomic<long> seq{-1};      // the event in flight
  std::atomic<long> received{0};  // subscribers that have it
  std::atomic<bool> done{false};
  std::mutex mu;  // guards last
  std::condition_variable cv;
  std::int64_t last = 0;  // when the event in flight reached its last subscriber

  // The server's frames are unmasked and unfragmented: each whole one is looked at.
  void Take(std::string& buf) {
    std::size_t at = 0;
    while (buf.size() - at >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
      std::size_t head = 2, len = p[1] & 0x7f;
      if (len == 126) {
        head = 4;
        if (buf.size() - at < head) break;
        len = std::size_t{p[2]} << 8 | p[3];
      } else if (len == 127) {
        head = 10;
        if (buf.size() - at < head) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | p[i];
      }
      if (buf.size() - at < head + len) break;
      const std::string_view text(buf.data() + at + head, len);
      at += head + len;
      const auto s = text.find("\"seq\":");
      if ((p[0] & 0x0f) != 1 || s == std::string_view::npos) continue;
      if (std::atol(std::string(text.substr(s + 6, 20)).c_str()) != seq.load()) continue;
      if (received.fetch_add(1) + 1 == subs) {
        const std::int64_t now = NowMicros();
        std::lock_guard lock(mu);
        last = now;
        cv.notify_all();
      }
    }
    buf.erase(0, at);
  }

  void Read(const std::vector<int>& fds) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::map<int, std::string> bufs;
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      bufs[fd];
    }
    std::vector<epoll_event> ready(256);
    char chunk[64 * 1024];
    while (!done.load()) {
      const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
        std::string& buf = bufs[fd];
        buf.append(chunk, static_cast<std::size_t>(got));
        Take(buf);
      }
    }
    ::close(ep);
  }
};

int RunLatency(int port, long subs, long events, long gap_ms, long pad, long threads) {
  constexpr long kWarmUp = 10;
  asio::io_context ioc;
  std::vector<std::unique_ptr<Ws>> held;
  std::vector<std::vector<int>> fds(static_cast<std::size_t>(threads));
  for (long i = 0; i < subs; ++i) {
    held.push_back(Dial(ioc, port, "bench"));
    fds[i % threads].push_back(beast::get_lowest_layer(*held.back()).socket().native_handle());
  }
  const std::unique_ptr<Ws> pub = Dial(ioc, port, "pub");
  Latency l;
  l.subs = subs;
  std::vector<std::thread> readers;
  for (const auto& some : fds) readers.emplace_back([&l, &some] { l.Read(some); });
  const std::string text_pad(static_cast<std::size_t>(pad), 'p');
  std::vector<std::int64_t> spans;
  for (long n = 0; n < events + kWarmUp; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    const std::string text = R"({"chan":"bench","subj":"load","net":"","data":{"seq":)" +
                             std::to_string(n) + R"(,"pad":")" + text_pad + R"("}})";
    l.received = 0;
    l.seq = n;
    const std::int64_t sent = NowMicros();
    pub->write(asio::buffer(text));
    std::unique_lock lock(l.mu);
    if (!l.cv.wait_for(lock, std::chrono::seconds(10), [&] { return l.last >= sent; })) break;
    if (n >= kWarmUp) spans.push_back(l.last - sent);
  }
  l.done = true;
  for (auto& r : readers) r.join();
  std::sort(spans.begin(), spans.end());
  const auto pct = [&](double p) {
    return spans.empty() ? 0.0 : spans[static_cast<std::size_t>(p * (spans.size() - 1))] / 1000.0;
  };
  std::printf(
      "one event to %ld subscribers      p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu of %ld "
      "events, %ld ms apart)\n",
      subs, pct(0.5), pct(0.99), pct(1.0), spans.size(), events, gap_ms);
  std::fflush(stdout);
  return spans.size() == static_cast<std::size_t>(events) ? 0 : 1;
}

int Idle(int port, long pid, long conns) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<Ws>> held;
  // Warm up: the first connections create the channel and the per-thread buffers.
  for (int i = 0; i < 100; ++i) held.push_back(Dial(ioc, port, "idle"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = RssKiB(pid);
  for (long i = 0; i < conns; ++i) held.push_back(Dial(ioc, port, "idle"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long after = RssKiB(pid);
  std::printf(
      "idle: RSS %ld KiB before, %ld KiB with %ld more idle subscribed connections: %.2f KiB "
      "per connection\n",
      before, after, conns, static_cast<double>(after - before) / conns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ws serve|fanout|latency|idle [flags]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto f = Flags(argc, argv);
  if (mode == "serve") return Serve(f);
  const int port = static_cast<int>(Flag(f, "--port", 0));
  const long pid = Flag(f, "--pid", 0);
  if (mode == "fanout") {
    const long subs = Flag(f, "--subs", 1000), events = Flag(f, "--events", 2000),
               window = Flag(f, "--window", 32), pad = Flag(f, "--pad", 2048),
               threads = std::max(1L, Flag(f, "--client-threads", 4));
    RunFanout(port, subs, events, window, pad, threads, false);
    RunFanout(port, subs, events, window, pad, threads, true);
    return 0;
  }
  if (mode == "latency") {
    return RunLatency(port, Flag(f, "--subs", 1000), Flag(f, "--events", 300), Flag(f, "--gap", 5),
                      Flag(f, "--pad", 256), std::max(1L, Flag(f, "--client-threads", 4)));
  }
  if (mode == "idle") return Idle(port, pid, Flag(f, "--conns", 10000));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
