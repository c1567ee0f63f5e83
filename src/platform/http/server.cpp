#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/handoff.h"
#include "platform/http/hijack.h"
#include "platform/http/util.h"
#include "platform/http/wire_writer.h"
#include "platform/task/thread_name.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How often the loops are looked at for threads stuck in handlers.
constexpr std::chrono::milliseconds kTick{1};
// Ticks a handler must have waited before its thread counts as stuck: long enough that a
// lock held up by a loaded machine does not count.
constexpr std::uint64_t kStuckTicks = 5;
// Ticks after which a handler that keeps its CPU busy counts as stuck too.
constexpr std::uint64_t kBusyTicks = 50;
// Pause of accepting after running out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// Waits of accepting for the connections picked to make room (they close on their loops).
constexpr std::chrono::milliseconds kRoomWait{1};
constexpr int kRoomWaits = 50;
// The buffer an idle connection keeps for the next request's first bytes: most heads fit.
constexpr std::size_t kIdleBuffer = 1024;
// Growth step of the buffer of a body of unknown length.
constexpr std::size_t kBodyStep = 16 * 1024;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsSilentClose(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The status line refusing the request's framing, or "" when it is sound. Only "chunked" as
// the one coding is accepted: anything else leaves the end of the body in doubt, and a body
// read as the next request is how requests are smuggled past a proxy.
std::string_view CheckFraming(const bhttp::request_parser<bhttp::buffer_body>& p) {
  const auto& msg = p.get();
  std::size_t fields = 0;
  std::string_view value;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::transfer_encoding) {
      ++fields;
      value = f.value();
    }
  }
  if (fields == 0) return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (fields > 1 || value.empty() || value.find(',') != std::string_view::npos) {
    return "400 Bad Request";
  }
  if (beast::iequals(value, "chunked")) {
    if (msg.find(bhttp::field::content_length) != msg.end()) return "400 Bad Request";
    return {};
  }
  if (!std::all_of(value.begin(), value.end(), IsTokenChar)) return "400 Bad Request";
  return "501 Not Implemented";
}

// Thrown inside a loop thread to end it.
struct RetireThread {};

// Whether the thread waits in the kernel (a sleep, a lock, a socket, the database) rather
// than runs or waits for a CPU: a handler held up by a loaded machine is not helped by more
// threads.
bool Sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unknown: assume the worst
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  // "tid (name) S ...": the state follows the last ')'.
  const char* end = std::strrchr(buf, ')');
  return end == nullptr || end[1] == 0 || end[2] != 'R';
}

}  // namespace

class Connection;

// The connections of one loop that wait for a request's head, in the order they began to wait
// (oldest first), without those picked to close: making room takes the oldest of all from the
// fronts of the loops' lists, however many connections there are. Changed by the connections
// on their strands and by the accept side, under mu.
struct WaitList {
  std::mutex mu;
  Connection* front = nullptr;
  Connection* back = nullptr;
  std::size_t size = 0;

  void PushBack(Connection* c);
  void Remove(Connection* c);
};

// One I/O loop: an io_context and the threads that run it. Threads beyond the first are
// added while the loop's threads are stuck in handlers and retired when they are spare.
struct Loop {
  struct Slot {
    std::thread thread;
    // The tick at which the thread's running handler began, plus one; 0: no handler.
    std::atomic<std::uint64_t> busy_since{0};
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    // In a BlockingScope: the thread is known to wait, the monitor need not look at it.
    std::atomic<bool> waits{false};
  };

  WaitList waiting;  // first: it outlives the connections that the loop's handlers still hold
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  // Makes the loop's reactor (descriptors of its own) now, not at its first connection, where
  // running out of descriptors would fail the accept.
  tcp::socket reactor{ioc};
  std::mutex mu;  // guards slots
  std::list<Slot> slots;
  Clock::time_point spare_since{};  // monitor only
};

namespace {
thread_local Loop::Slot* tl_slot = nullptr;
thread_local const std::atomic<std::uint64_t>* tl_tick = nullptr;  // the server's clock
}  // namespace

BlockingScope::BlockingScope() {
  if (tl_slot == nullptr || tl_tick == nullptr) return;
  if (tl_slot->waits.load(std::memory_order_relaxed)) return;      // an outer scope's
  if (tl_slot->busy_since.load(std::memory_order_relaxed) == 0) {  // not in a handler
    tl_slot->busy_since.store(tl_tick->load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    busy_ = true;
  }
  tl_slot->waits.store(true, std::memory_order_relaxed);
  marked_ = true;
}

BlockingScope::~BlockingScope() {
  if (!marked_) return;
  tl_slot->waits.store(false, std::memory_order_relaxed);
  if (busy_) tl_slot->busy_since.store(0, std::memory_order_relaxed);
}

namespace {

// The cores this process may run on (a cpuset or an affinity mask can allow fewer than the
// machine has): one loop per core, and no more loops than cores to take turns on.
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

class Server::Impl {
 public:
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), acceptor(accept_ioc), retry_timer(accept_ioc) {
    if (opts.clock == nullptr) opts.clock = &platform::SystemClock();
    std::size_t n = opts.io_threads;
    if (n == 0) n = UsableCores();
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  }

  std::string Listen();
  void DoAccept();
  std::string Serve();
  void Stop();
  void Register(const std::shared_ptr<Connection>& c);
  void Unregister(Connection* c);
  // See ResponseWriter::ReserveHandOver. Any thread.
  HandOverPlace ReserveHandOver();
  // Reads the limit of open files and sets the room below it that connections may take.
  void SetRoom();
  // Picks the connections that have waited longest for a request, up to a batch with those
  // picked before and not yet reached, and has them closed on their loops. Returns the number
  // picked and not yet reached; 0: there is nothing to close (fd: the descriptor that asked,
  // for the log).
  std::size_t MakeRoom(int fd);
  // Accepts again once the loops have reached the connections picked (waited: the waits of
  // kRoomWait so far), or after kRoomWaits waits at most.
  void AcceptAfterRoom(int waited);
  void CloseIdle();
  // The one place where failures are reported.
  void Report(const std::string& line) const;
  // Runs one thread of the loop until it is retired or the loop stops.
  void RunThread(Loop& loop, Loop::Slot& slot);
  void AddThreads(Loop& loop, std::size_t n);
  // Adds threads to stuck loops and retires spare ones, every tick, until stopped.
  void Monitor(const std::atomic<bool>& stop);
  std::uint64_t Tick() const { return tick.load(std::memory_order_relaxed); }

  Handler handler;
  ServerOptions opts;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::size_t> active{0};   // handlers running
  std::atomic<std::size_t> threads{0};  // loop threads alive
  std::atomic<std::uint64_t> tick{1};
  std::size_t next_loop = 0;               // accept side only
  Clock::time_point last_accept_report{};  // accept side only
  // Room for connections, set when serving starts (accept side only): an accepted descriptor
  // from room_from on makes room, room_batch connections at a time; from refuse_from on, a new
  // connection that finds nothing to close is refused.
  int fd_limit = 0;
  int room_from = INT_MAX;
  int refuse_from = INT_MAX;
  std::size_t room_batch = 1;
  Clock::time_point last_room_report{};
  // Connections picked to close whose loops have not yet reached them.
  std::atomic<std::size_t> evicting{0};
  // Places held by connections handed over, and the most there may be (set with the room). The
  // count outlives the server while a connection handed over holds its place.
  std::shared_ptr<std::atomic<std::size_t>> handed_over =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> handover_limit{SIZE_MAX};

  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  bool listening = false;
  bool serving = false;
  bool stop_requested = false;

  // Declared last so that they go first: the handlers they still hold may own connections,
  // whose destructors use the registry above.
  std::vector<std::unique_ptr<Loop>> loops;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
};

// The parts, by concern; one translation unit.
#include "platform/http/server_connection.ipp"
#include "platform/http/server_listener.ipp"
#include "platform/http/server_loops.ipp"

void Server::Impl::Report(const std::string& line) const {
  if (opts.log) {
    opts.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string Server::Impl::Serve() {
  if (std::string err = Listen(); !err.empty()) return err;
  {
    std::lock_guard lock(mu);
    if (serving) return "http: Serve called twice";
    serving = true;
  }
  for (auto& lp : loops) AddThreads(*lp, 1);
  SetRoom();
  std::atomic<bool> monitor_stop{false};
  std::thread monitor([&] {
    NameThisThread("http-monitor");
    Monitor(monitor_stop);
  });
  auto accept_guard = asio::make_work_guard(accept_ioc);
  asio::post(accept_ioc, [this] { DoAccept(); });
  std::thread accept_thread([this] {
    NameThisThread("http-accept");
    while (true) {
      try {
        accept_ioc.run();
        return;
      } catch (const std::exception& e) {
        // The accept that failed is gone: start another.
        Report(std::string("http: accept: ") + e.what());
        retry_timer.expires_after(kAcceptBackoff);
        retry_timer.async_wait([this](error_code ec) {
          if (!ec && !stopping.load()) DoAccept();
        });
      }
    }
  });

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop_requested; });
  lock.unlock();

  // Shut down: no new connections, idle ones closed, running handlers given the grace time.
  asio::post(accept_ioc, [this] {
    error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
  });
  accept_guard.reset();
  accept_thread.join();
  CloseIdle();
  lock.lock();
  if (!cv.wait_for(lock, opts.shutdown_grace, [&] { return conns.empty(); })) {
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    lock.unlock();
    for (auto& c : live) c->ForceShutdown();
    live.clear();
    lock.lock();
    cv.wait_for(lock, opts.shutdown_grace, [&] { return conns.empty(); });
  }
  lock.unlock();
  monitor_stop.store(true);
  monitor.join();
  for (auto& lp : loops) {
    lp->guard.reset();
    lp->ioc.stop();
  }
  for (auto& lp : loops) {
    std::lock_guard loop_lock(lp->mu);
    for (auto& slot : lp->slots) slot.thread.join();
    lp->slots.clear();
  }
  lock.lock();
  serving = false;
  cv.notify_all();
  return {};
}

void Server::Impl::Stop() {
  stopping.store(true);
  std::lock_guard lock(mu);
  stop_requested = true;
  cv.notify_all();
}

// ---------------------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  impl_->Stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
}

std::string Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->port.load(); }
std::string Server::Serve() { return impl_->Serve(); }
void Server::Stop() { impl_->Stop(); }

ServerStats Server::GetStats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.connections = impl_->conns.size();
  }
  s.active_workers = impl_->active.load(std::memory_order_relaxed);
  s.worker_threads = impl_->threads.load(std::memory_order_relaxed);
  s.requests = impl_->requests.load(std::memory_order_relaxed);
  s.handed_over = impl_->handed_over->load();
  s.handover_limit = impl_->handover_limit.load();
  return s;
}

}  // namespace platform::http
