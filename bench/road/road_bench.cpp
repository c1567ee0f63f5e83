// Load benchmark of the request road on loopback.
//
//   bench_road serve [--seconds S] [--io-threads N]   starts three servers on 127.0.0.1 and
//     prints their ports (N: I/O loops of the platform servers, 0 = one per core):
//       road   the platform server with a declared endpoint of two parameters, whole road
//       plain  the platform server with a plain handler (the road's floor on this server)
//       bare   a bare Beast server answering a fixed JSON text
//     and serves until SIGINT/SIGTERM or S seconds (default 300) have passed.
//   bench_road load --road P --plain P --bare P [--seconds S] [--conns C] [--threads T]
//                   [--idle N]
//     drives each server with C keep-alive connections in a closed loop (one request in
//     flight per connection) for S seconds, then opens N idle keep-alive connections to the
//     road server and measures the road again while they stay open. Prints requests per
//     second, latency percentiles and the road/bare ratio.
//   bench_road micro [--iterations N]
//     the road's own cost per request without sockets (served into a recorder).
//
// The two halves run as separate processes so that each holds only one end of the idle
// connections (the script raises the descriptor limit for both).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "tiller/api/api.h"
#include "tiller/param/checker.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Both the plain handler and the bare server send this exact text, so those two runs move the same
// payload and differ in the server code around it.
constexpr char kBareBody[] =
    "{\n    \"code\": 200,\n    \"data\": {\n        \"n\": 42,\n        \"sn\": \"abc123\"\n    "
    "}\n}\n";

// ---- servers ----

// The resident set of this process in KiB, as /proc gives it.
std::string RssKb() {
  // The line looks like "VmRSS:   5124 kB"; strtol skips the blanks after the 6-character label
  // and stops at the unit, giving "5124". If the file can't be opened or has no such line, the
  // result stays "?", so the stats text still has a value in that place.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  char line[256];
  std::string kb = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0)
      kb = std::to_string(std::strtol(line + 6, nullptr, 10));
  }
  std::fclose(f);
  return kb;
}

// One keep-alive connection of the bare server, alternating between Read and Answer. Each
// completion handler holds a shared_ptr to the session, so a pending operation is what keeps it
// alive. When an operation fails, no further one is started, the last reference goes and the
// socket closes with it. With one operation pending at a time, two I/O threads don't run the same
// session at once, and no strand or lock is needed.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(asio::ip::tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    // Beast parses into the message it is given, so the previous request's fields and body have to
    // be cleared first. buf_ is deliberately not cleared: it may already hold bytes read beyond
    // the end of the last request.
    req_ = {};
    bhttp::async_read(stream_, buf_, req_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec) self->Answer();
                      });
  }

 private:
  void Answer() {
    res_ = bhttp::response<bhttp::string_body>(bhttp::status::ok, req_.version());
    res_.set(bhttp::field::content_type, "application/json");
    // Copies the client's wish for a persistent connection into the reply; the closed loop of the
    // load driver depends on connections being reused.
    res_.keep_alive(req_.keep_alive());
    res_.body() = kBareBody;
    // Sets Content-Length from the body. ResponseLength in the load driver can't frame a reply
    // without it.
    res_.prepare_payload();
    bhttp::async_write(stream_, res_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (!ec) self->Read();
                       });
  }

  // All four are members because the asynchronous operations refer to them after Read or Answer
  // has returned. A local request or response would be gone before the operation completes.
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

// The baseline server: one io_context run by several threads, one acceptor, and sessions that own
// themselves. The constructor leaves it listening and serving, and the destructor ends it, so its
// lifetime is its running time.
class BareServer {
 public:
  explicit BareServer(std::size_t threads) : acceptor_(io_) {
    // Port 0 lets the system choose a free port, which Port() reads back from the bound acceptor.
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // The first accept is queued before the threads start. io_context::run returns as soon as
    // there is no work, so threads started on an empty context could end at once.
    Accept();
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    // stop() makes every run() return without waiting for open connections. The joins must come
    // before the members are destroyed, because the threads still use io_ and the accept handler
    // uses this.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) {
        s.set_option(asio::ip::tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s))->Read();
      }
      // Queues the next accept after a failure too, so one failed accept doesn't end the
      // listening. It also keeps the context supplied with work while no session is open.
      Accept();
    });
  }

  // Declared first because the acceptor is constructed from it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Shared by Serve and Micro, so the socket runs and the in-process runs measure the same endpoint.
// The requests of both use sn=abc123 and n=42, which pass the checks below: the prefix "abc" and
// the range 1 to 1000. Changing a check means changing those requests as well.
void DeclareBenchEndpoint(platform::http::Mux& mux) {
  using namespace tiller;
  const auto action = [](arg::Args& bag, platform::http::ResponseWriter&,
                         platform::http::Request&) -> ActionResult {
    return Reply(200).WithData(platform::SortedObject(
        {{"n", arg::Get<std::int64_t>(bag, "n")}, {"sn", arg::Get<std::string>(bag, "sn")}}));
  };
  Register(api::New("/api/bench")
               ->WithHandlers(
                   handler::GET()
                       ->WithHelp("Benchmark endpoint")
                       ->WithParams(param::New<std::string>("sn")->IsRequired()->WithCheckers(
                                        param::TextHasPrefix("abc", false)),
                                    param::New<std::int64_t>("n")->WithDefault(1)->WithCheckers(
                                        param::ValueBetween(1, 1000)))
                       ->WithActions(action)),
           {&mux});
}

int Serve(int seconds, int loops) {
  // Threads inherit the signal mask of their creator. With both signals blocked here, no server
  // thread takes them with the default action, which would end the process; they stay pending
  // until sigtimedwait below collects them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts

  platform::http::Mux road_mux;
  DeclareBenchEndpoint(road_mux);
  platform::http::Mux plain_mux;
  plain_mux.Handle("/plain", [](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.Write(kBareBody);
  });
  platform::http::ServerOptions opts;
  opts.io_threads = static_cast<std::size_t>(loops);
  platform::http::Server road(road_mux.AsHandler(), opts);
  platform::http::Server plain(plain_mux.AsHandler(), opts);
  // Open connections of the road server, for the load driver to check the idle ones.
  road_mux.Handle("/stats", [&road](platform::http::ResponseWriter& w, platform::http::Request&) {
    // Runs on the road server itself, so asking for the figures uses a connection of the server
    // being described. The handler refers to road, which is why it is registered after that object
    // exists.
    const platform::http::ServerStats s = road.GetStats();
    w.Write("connections=" + std::to_string(s.connections) +
            " worker_threads=" + std::to_string(s.worker_threads) + " rss_kb=" + RssKb() + "\n");
  });
  // Both servers listen before any thread is started, so a failure can return without threads to
  // join, and both ports are known when they are printed.
  for (platform::http::Server* s : {&road, &plain}) {
    if (const std::string err = s->Listen(); !err.empty()) {
      std::fprintf(stderr, "listen: %s\n", err.c_str());
      return 1;
    }
  }
  std::thread road_thread([&] { road.Serve(); });
  std::thread plain_thread([&] { plain.Serve(); });
  // Half the cores, held between 2 and 4: 16 cores give 8, cut to 4; 2 cores give 1, raised to 2.
  // An unknown core count is reported as 0 and also ends as 2. The --io-threads option doesn't
  // reach this server.
  const std::size_t io_threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  auto bare = std::make_unique<BareServer>(io_threads);
  std::printf("ports road=%d plain=%d bare=%d\n", road.Port(), plain.Port(), bare->Port());
  // When stdout is a pipe or a file it is fully buffered, and a reader waiting for the ports would
  // see nothing until the process ends.
  std::fflush(stdout);

  const timespec limit{seconds, 0};
  // The result isn't needed: a signal and the end of the time limit lead to the same orderly
  // shutdown.
  sigtimedwait(&sigs, nullptr, &limit);
  bare.reset();
  road.Stop();
  plain.Stop();
  road_thread.join();
  plain_thread.join();
  return 0;
}

// ---- load driver ----

int Connect(int port) {
  // Returns a connected, still blocking socket that the caller must close, or -1. DriveThread
  // switches its sockets to non-blocking afterwards, while RoundTrip and OpenIdle rely on blocking
  // reads.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  // Small requests leave at once instead of waiting for earlier data to be acknowledged, a delay
  // that would show up in the latencies.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The length of the complete response at the start of in, or 0 when more bytes are needed;
// -1 for a response this driver cannot frame (no Content-Length).
long ResponseLength(const std::string& in) {
  // Worked example: "HTTP/1.1 200 OK", then "Content-Length: 5", then a blank line and "hello".
  // The head ends at 15 + 2 + 17 = 34, so the total is 34 + 4 + 5 = 43, and the result is 0 until
  // 43 bytes are there.
  const std::size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t pos = 0;
  long length = -1;
  while (pos < head) {
    const std::size_t eol = in.find("\r\n", pos);
    // The length test keeps the comparison inside the line, and the name is matched without regard
    // to case, as HTTP header names require. The last header's line end is at head itself, so pos
    // then moves past head and the loop ends.
    if (eol - pos > 15 && strncasecmp(in.data() + pos, "content-length:", 15) == 0)
      length = std::strtol(in.data() + pos + 15, nullptr, 10);
    pos = eol + 2;
  }
  if (length < 0) return -1;
  const std::size_t total = head + 4 + static_cast<std::size_t>(length);
  return in.size() >= total ? static_cast<long>(total) : 0;
}

// Compares the 12 characters of version and status; a shorter text compares as unequal, so an
// empty answer counts as a failure.
bool StartsWith200(const std::string& in) { return in.compare(0, 12, "HTTP/1.1 200") == 0; }

// The figures of one run, first per thread and then merged by Drive. Latencies are whole
// microseconds and are recorded for 200 answers, not for errors; 32 bits hold about 71 minutes.
// Percentile needs lat_us in ascending order, which Drive's result has and a single thread's part
// doesn't.
struct Result {
  std::uint64_t done = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  std::vector<std::uint32_t> lat_us;
};

// One thread's share: conns connections, closed loop until the deadline.
void DriveThread(int port, const std::string& request, int conns, Clock::time_point start,
                 Clock::time_point end, Result* out) {
  struct Conn {
    int fd;
    std::string in;
    Clock::time_point sent;
  };
  const int ep = epoll_create1(0);
  std::vector<Conn> cs(static_cast<std::size_t>(conns));
  // Connections are opened before the common start time, so the cost of connecting stays out of
  // the figures. A failed one keeps a negative fd and is skipped by the later loops.
  for (std::size_t i = 0; i < cs.size(); ++i) {
    cs[i].fd = Connect(port);
    if (cs[i].fd < 0) {
      ++out->errors;
      continue;
    }
    // The read loop below empties a socket until it reports EAGAIN; on a blocking socket that last
    // read would hang the whole thread.
    fcntl(cs[i].fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into cs rather than a pointer. The vector has its final size
    // already, so references taken from it stay valid as well.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  std::this_thread::sleep_until(start);
  // Counts the connections that have a request in flight. The main loop ends when it reaches zero,
  // so each connection that finishes or fails has to be taken off it.
  int active = 0;
  for (Conn& c : cs) {
    if (c.fd < 0) continue;
    c.sent = Clock::now();
    if (write(c.fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
      ++active;
  }
  out->lat_us.reserve(1 << 20);
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (active > 0) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    // Wakes at least once a second even without traffic. If nothing has arrived and the deadline
    // is more than two seconds past, the thread stops waiting, so a silent server can't hold up
    // the benchmark.
    if (n <= 0 && Clock::now() > end + std::chrono::seconds(2)) break;
    for (int k = 0; k < n; ++k) {
      Conn& c = cs[events[static_cast<std::size_t>(k)].data.u64];
      for (;;) {
        const ssize_t got = read(c.fd, buf, sizeof buf);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++out->errors;
          --active;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        break;
      }
      // An answer may arrive in pieces. Zero means it is still incomplete, and the bytes stay in
      // c.in until a later event brings the rest.
      const long len = ResponseLength(c.in);
      if (len == 0) continue;
      const Clock::time_point now = Clock::now();
      if (len < 0 || !StartsWith200(c.in)) {
        ++out->errors;
      } else {
        ++out->done;
        out->lat_us.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
      }
      // An answer that can't be framed has no known end, so everything received is dropped;
      // otherwise exactly one response is removed.
      c.in.erase(0, len < 0 ? c.in.size() : static_cast<std::size_t>(len));
      // Past the deadline the answer just received still counts, but no new request is sent, so
      // the connections run dry one after another.
      if (now >= end) {
        --active;
        continue;
      }
      // The time of the last answer is also the send time of the next request, so the latency
      // includes the write call and a second clock reading is saved.
      c.sent = now;
      if (write(c.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ++out->errors;
        --active;
      }
    }
  }
  for (Conn& c : cs) {
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
}

Result Drive(int port, const std::string& request, int conns, int threads, double seconds) {
  // The start lies 200 ms ahead to give the threads time to connect, so that they begin sending
  // together.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  const Clock::time_point end =
      start + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  // Sized before the threads start, because each one holds a pointer to its own element. No lock
  // is needed: a part is written by one thread and read after the join.
  std::vector<Result> parts(static_cast<std::size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 64 connections on 3 threads become 22, 21 and 21.
    const int share = conns / threads + (t < conns % threads ? 1 : 0);
    ts.emplace_back(DriveThread, port, std::cref(request), share, start, end,
                    &parts[static_cast<std::size_t>(t)]);
  }
  for (auto& t : ts) t.join();
  Result all;
  all.seconds = seconds;
  for (Result& p : parts) {
    all.done += p.done;
    all.errors += p.errors;
    all.lat_us.insert(all.lat_us.end(), p.lat_us.begin(), p.lat_us.end());
  }
  std::sort(all.lat_us.begin(), all.lat_us.end());
  return all;
}

double Rps(const Result& r) { return static_cast<double>(r.done) / r.seconds; }

std::uint32_t Percentile(const Result& r, double p) {
  if (r.lat_us.empty()) return 0;
  // The index is p times the count, rounded down: of 10 samples, p = 0.5 picks index 5, the sixth
  // smallest. The cap matters for p = 1, which would give index 10, one past the end.
  const std::size_t i = std::min(
      r.lat_us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(r.lat_us.size())));
  return r.lat_us[i];
}

void Print(const char* name, int conns, const Result& r) {
  // The column widths match the heading printed in Load; change them together. Connections that
  // merely sit idle are not part of conns.
  std::printf("%-28s %6d %12.0f %9u %9u %9u %9u %8llu\n", name, conns, Rps(r), Percentile(r, 0.5),
              Percentile(r, 0.9), Percentile(r, 0.99), Percentile(r, 0.999),
              static_cast<unsigned long long>(r.errors));
  std::fflush(stdout);
}

// One blocking round trip on fd (a response this driver can frame); "" on failure.
std::string RoundTrip(int fd, const std::string& request) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
  std::string in;
  char buf[4096];
  // Also ends on -1, so a reply without Content-Length is returned as far as it was read. The
  // result includes the header, which ServerStats cuts off.
  while (ResponseLength(in) == 0) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return "";
    in.append(buf, static_cast<std::size_t>(got));
  }
  return in;
}

// Opens n connections that each complete one request and then stay idle; in batches whose
// requests are all sent before their answers are read.
std::vector<int> OpenIdle(int port, const std::string& request, int n) {
  // The caller owns the returned descriptors and must close them. After a failure the list is
  // shorter than n, which Load detects by comparing its size with the number asked for.
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  const timeval tv{10, 0};
  constexpr int kBatch = 500;
  // With n = 1200 the batches are 500, 500 and 200. Sending a whole batch first lets the server
  // work on many connections at once, while the batch size bounds how many answers are
  // outstanding.
  for (int first = 0; first < n; first += kBatch) {
    const std::size_t from = fds.size();
    for (int i = first; i < std::min(n, first + kBatch); ++i) {
      const int fd = Connect(port);
      if (fd < 0) {
        std::fprintf(stderr, "idle connection %d: %s\n", i, std::strerror(errno));
        return fds;
      }
      // Limits each blocking read to 10 seconds, so a server that accepts but doesn't answer leads
      // to the "no answer" path instead of a hang.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return fds;
      }
      fds.push_back(fd);
    }
    for (std::size_t i = from; i < fds.size(); ++i) {
      std::string in;
      char buf[4096];
      while (ResponseLength(in) == 0) {
        const ssize_t got = read(fds[i], buf, sizeof buf);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      if (!StartsWith200(in)) {
        std::fprintf(stderr, "idle connection %zu: no answer\n", i);
        // Closes the failing connection and the later ones of its batch, whose answers were not
        // read, and keeps the ones before it.
        for (std::size_t k = i; k < fds.size(); ++k) close(fds[k]);
        fds.resize(i);
        return fds;
      }
    }
  }
  return fds;
}

int StillOpen(const std::vector<int>& fds) {
  int open = 0;
  char c;
  for (int fd : fds) {
    // Looks at the socket without waiting or consuming anything. EAGAIN means open with nothing to
    // read, the state of a healthy idle connection; 0 means the server has closed it. This relies
    // on OpenIdle having read the answers completely.
    const ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

std::string ServerStats(int port) {
  const int fd = Connect(port);
  if (fd < 0) return "?";
  // A failed round trip gives an empty text, which has no header end and so becomes "?" below. The
  // figures are for display and don't affect the exit status.
  std::string in = RoundTrip(fd, "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  close(fd);
  const std::size_t body = in.find("\r\n\r\n");
  if (body == std::string::npos) return "?";
  in.erase(0, body + 4);
  while (!in.empty() && in.back() == '\n') in.pop_back();
  return in;
}

int Load(int road, int plain, int bare, double seconds, int conns, int threads, int idle) {
  const std::string road_req =
      "GET /api/bench?sn=abc123&n=42 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  const std::string plain_req =
      "GET /plain?sn=abc123&n=42 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";

  {
    // The reply the road gives, once, so that the figures stand for a working endpoint.
    const int fd = Connect(road);
    const std::string sample = fd < 0 ? "" : RoundTrip(fd, road_req);
    if (fd >= 0) close(fd);
    // Looks at the code inside the JSON body. The measured runs check just the HTTP status line,
    // so this is the one place where the content of the road's reply is verified.
    if (sample.find("\"code\": 200") == std::string::npos) {
      std::fprintf(stderr, "the road endpoint does not answer code 200:\n%s\n", sample.c_str());
      return 1;
    }
  }
  std::printf("%d connections, %d driver threads, %.1f s per run, %u cores\n\n", conns, threads,
              seconds, std::thread::hardware_concurrency());
  std::printf("%-28s %6s %12s %9s %9s %9s %9s %8s\n", "target", "conns", "req/s", "p50 us",
              "p90 us", "p99 us", "p99.9 us", "errors");
  // Warm-up of each server (threads, pools, caches).
  Drive(bare, road_req, conns, threads, 1);
  // The results of the warm-up runs are discarded, and errors in them don't count towards the exit
  // status.
  Drive(road, road_req, conns, threads, 1);
  Drive(plain, plain_req, conns, threads, 1);

  // The bare server doesn't look at the request target, so it gets the road's request and parses
  // the same bytes.
  const Result rb = Drive(bare, road_req, conns, threads, seconds);
  Print("bare beast handler", conns, rb);
  const Result rp = Drive(plain, plain_req, conns, threads, seconds);
  Print("platform server, plain", conns, rp);
  const Result rr = Drive(road, road_req, conns, threads, seconds);
  Print("tiller road (2 params)", conns, rr);

  const std::string stats_start = ServerStats(road);
  const Clock::time_point t0 = Clock::now();
  const std::vector<int> idle_fds = OpenIdle(road, road_req, idle);
  const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string stats_before = ServerStats(road);
  // Repeats the previous road run with the idle sockets held open; the ratio to rr therefore shows
  // what the idle connections cost. They must not be closed before StillOpen has checked them.
  const Result ri = Drive(road, road_req, conns, threads, seconds);
  char name[64];
  std::snprintf(name, sizeof name, "tiller road + %zu idle", idle_fds.size());
  Print(name, conns, ri);
  const int still = StillOpen(idle_fds);
  const std::string stats_after = ServerStats(road);
  for (int fd : idle_fds) close(fd);

  std::printf("\nratio road/bare: %.3f   road/plain: %.3f   plain/bare: %.3f\n", Rps(rr) / Rps(rb),
              Rps(rr) / Rps(rp), Rps(rp) / Rps(rb));
  std::printf("ratio road with idle / bare: %.3f   road with idle / road: %.3f\n",
              Rps(ri) / Rps(rb), Rps(ri) / Rps(rr));
  std::printf("idle keep-alive connections: %zu opened in %.1f s, %d still open after the run\n",
              idle_fds.size(), open_s, still);
  std::printf("road server before the idle connections: %s\n", stats_start.c_str());
  std::printf("road server during the idle run: %s; after: %s\n", stats_before.c_str(),
              stats_after.c_str());
  // Success takes error-free measured runs, the full number of idle connections, and all of them
  // still open at the end. The throughput ratios are printed but don't decide the result.
  const bool ok = rb.errors + rp.errors + rr.errors + ri.errors == 0 &&
                  static_cast<int>(idle_fds.size()) == idle && still == idle;
  return ok ? 0 : 1;
}

// The road's own cost without sockets: the endpoint served into a recorder, on one thread
// and on several at once (which shows contention on shared pools and locks).
int Micro(int iterations) {
  platform::http::Mux mux;
  DeclareBenchEndpoint(mux);
  const auto run = [&mux](int n) {
    for (int i = 0; i < n; ++i) {
      platform::http::Request r = platform::http::NewRequest("GET", "/api/bench?sn=abc123&n=42");
      r.header.Set("User-Agent", "bench");
      platform::http::Recorder w;
      mux.ServeHTTP(w, r);
      // A cheap check that a reply was produced at all, so that the loop can't quietly time empty
      // responses.
      if (w.Body().size() < 20) std::abort();
    }
  };
  // An untimed warm-up with a tenth of the iterations, 20,000 for the default 200,000.
  run(iterations / 10);
  for (const bool traced : {true, false}) {
    // Without a trace record: how much of the cost is the trace's (ids, pool).
    tiller::WithTraceFlagFunc(traced ? tiller::TraceFlagFunc()
                                     : [](const platform::http::Request&) { return 2; });
    // The flag function is changed while no worker is running, since the threads of each round are
    // joined before the next. On 8 cores the rounds use 1 and 8 threads.
    for (unsigned threads : {1u, std::max(2u, std::thread::hardware_concurrency())}) {
      const Clock::time_point t0 = Clock::now();
      std::vector<std::thread> ts;
      for (unsigned t = 0; t < threads; ++t) ts.emplace_back(run, iterations);
      for (auto& t : ts) t.join();
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      // Every thread does all the iterations, so the first figure is the time per request as one
      // thread sees it. With 8 threads doing 200,000 each in 0.5 s it is 2,500 ns, and the total
      // is 3.2 million requests per second. Without contention the first figure stays near that of
      // the single thread.
      std::printf("road in-process%s, %u thread(s): %.0f ns per request, %.0f req/s in all\n",
                  traced ? "" : " (no trace record)", threads, s * 1e9 / iterations,
                  threads * iterations / s);
    }
  }
  // Takes the benchmark's flag function out again, as the setting outlives this function's mux.
  tiller::WithTraceFlagFunc(nullptr);
  return 0;
}

int IntFlag(int argc, char** argv, const char* name, int def) {
  // The bound leaves room for a value, so a name given as the last argument is ignored and the
  // default applies. If a name is repeated, the first one wins; text that isn't a number becomes
  // 0.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    return Serve(IntFlag(argc, argv, "--seconds", 300), IntFlag(argc, argv, "--io-threads", 0));
  }
  if (argc >= 2 && std::strcmp(argv[1], "micro") == 0) {
    return Micro(IntFlag(argc, argv, "--iterations", 200000));
  }
  if (argc >= 2 && std::strcmp(argv[1], "load") == 0) {
    // Writing to a connection the server has closed would otherwise end the process; with the
    // signal ignored, write fails and the driver can count it as an error.
    signal(SIGPIPE, SIG_IGN);
    return Load(IntFlag(argc, argv, "--road", 0), IntFlag(argc, argv, "--plain", 0),
                IntFlag(argc, argv, "--bare", 0), IntFlag(argc, argv, "--seconds", 5),
                IntFlag(argc, argv, "--conns", 64), IntFlag(argc, argv, "--threads", 2),
                IntFlag(argc, argv, "--idle", 10000));
  }
  std::fprintf(stderr,
               "usage: bench_road serve [--seconds S]\n"
               "       bench_road load --road P --plain P --bare P [--seconds S] [--conns C] "
               "[--threads T] [--idle N]\n");
  return 2;
}
