// The server under pressure on loopback: handlers that block, clients that send slowly or
// never finish, and a process out of descriptors. Each case checks that an ordinary request
// is still answered in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "support/http_client/raw_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using support::http::RawClient;
using Clock = std::chrono::steady_clock;

constexpr char kFast[] = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
// A server that is live answers a fast request long before this; a stuck one would not answer
// until the held requests end (a sanitizer build on a loaded machine takes a few hundred ms).
constexpr auto kAnswered = 5s;

class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RaiseOpenFileLimit(); }

  void Start(ServerOptions opts = {}) {
    mux_.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    // Blocks 200 ms at a time until the test lets go, so that all are asleep at once.
    const auto sleep = [this](ResponseWriter& w) {
      sleeping_.fetch_add(1);
      do {
        std::this_thread::sleep_for(200ms);
      } while (hold_.load());
      sleeping_.fetch_sub(1);
      w.Write("slept");
    };
    mux_.Handle("/sleep", [sleep](ResponseWriter& w, Request&) { sleep(w); });
    // The same wait, declared: the server counts it as waiting without looking.
    mux_.Handle("/wait", [sleep](ResponseWriter& w, Request&) {
      const BlockingScope waiting;
      sleep(w);
    });
    mux_.Handle("/body", [](ResponseWriter& w, Request& r) {
      w.Write(std::to_string(r.ReadBody(1 << 20).size()));
    });
    opts.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(mux_.AsHandler(), std::move(opts));
    ASSERT_EQ(server_->Listen(), "");
    serve_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    hold_.store(false);
    server_->Stop();
    serve_.join();
  }

  // Time to answer one request on a new connection.
  Clock::duration TimeFast() {
    const auto start = Clock::now();
    RawClient c(server_->Port());
    c.Send(kFast);
    EXPECT_EQ(c.ReadResponse().body, "fast");
    return Clock::now() - start;
  }

  // 500 requests to path, all asleep in their handlers at once, and a fast request still
  // answered at once.
  void SleepersLeaveTheServerLive(const std::string& path) {
    Start();
    constexpr int kSleepers = 500;
    std::vector<std::unique_ptr<RawClient>> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
      sleepers.push_back(std::make_unique<RawClient>(server_->Port(), 20s));
      sleepers.back()->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto until = Clock::now() + 15s;
    while (sleeping_.load() < kSleepers && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sleeping_.load(), kSleepers) << server_->GetStats().worker_threads << " threads";
    EXPECT_LT(TimeFast(), kAnswered);
    hold_.store(false);
    for (auto& c : sleepers) EXPECT_EQ(c->ReadResponse().body, "slept");
    // The threads added for them are not held by idle connections (a thread may still be
    // leaving its handler just after its answer went out).
    const auto settled = Clock::now() + 10s;
    while (server_->GetStats().active_workers != 0 && Clock::now() < settled) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server_->GetStats().active_workers, 0u);
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  Mux mux_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::atomic<int> sleeping_{0};
  std::atomic<bool> hold_{true};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(LoadTest, BlockingHandlersLeaveTheServerLive) { SleepersLeaveTheServerLive("/sleep"); }

// Handlers that declare their wait grow the loop as well, without being looked at.
TEST_F(LoadTest, DeclaredWaitsLeaveTheServerLive) { SleepersLeaveTheServerLive("/wait"); }

TEST_F(LoadTest, SlowClientsHoldNoThread) {
  ServerOptions opts;
  opts.io_threads = 2;
  Start(opts);
  constexpr int kEach = 2000;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kEach; ++i) {
    // A body that stops after 5 of its 100 bytes, on a POST and on a GET.
    slow.push_back(std::make_unique<RawClient>(server_->Port()));
    slow.back()->Send(std::string(i % 2 == 0 ? "POST" : "GET") +
                      " /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabcde");
    // A head that never ends.
    slow.push_back(std::make_unique<RawClient>(server_->Port()));
    slow.back()->Send("GET /fast HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const auto until = Clock::now() + 10s;
  while (server_->GetStats().connections < 2 * kEach && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server_->GetStats().connections, 2u * kEach);
  EXPECT_LT(TimeFast(), kAnswered);
  // No thread was added for them (one may be, for a handler the machine held up).
  EXPECT_LT(server_->GetStats().worker_threads, 20u);
  // A body that does come in the end reaches its handler whole.
  slow[0]->Send(std::string(95, 'z'));
  EXPECT_EQ(slow[0]->ReadResponse().body, "100");
}

// Lowers the soft limit of open files for the scope, then puts it back.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The lowest free descriptor number: with the limit there, no descriptor can be made.
rlim_t LowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

// Idle connections spread over the loops, then many callers arriving at once inside the
// reserve, each asking on a connection of its own between arrivals: the oldest of all the
// loops' idle connections goes first, the newest stay, and every request is answered.
TEST_F(LoadTest, MakingRoomClosesTheOldestOfAllLoops) {
  // Clients and server share the process: 150 idle ones stay below the room, the arrivals
  // pass it (room from 512, refusals from 768).
  FileLimit limit(1024);
  ServerOptions opts;
  opts.io_threads = 4;
  opts.fd_reserve = 512;
  Start(opts);
  constexpr int kOld = 150;
  constexpr int kCallers = 8;
  constexpr int kEach = 30;
  std::vector<std::unique_ptr<RawClient>> old;
  for (int i = 0; i < kOld; ++i) old.push_back(std::make_unique<RawClient>(server_->Port()));
  const auto until = Clock::now() + 10s;
  while (server_->GetStats().connections < kOld && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::mutex arrived_mu;
  std::vector<std::unique_ptr<RawClient>> arrived;  // in the order they connected
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        auto asking = std::make_unique<RawClient>(server_->Port());
        for (int i = 0; i < kEach; ++i) {
          auto c = std::make_unique<RawClient>(server_->Port());
          {
            std::lock_guard lock(arrived_mu);
            arrived.push_back(std::move(c));
          }
          // One that waited long enough on a loaded machine may be closed too: asked again.
          for (int tries = 0; tries < 2; ++tries) {
            try {
              asking->Send(kFast);
              if (asking->ReadResponse().body == "fast") ++answered;
              break;
            } catch (const std::runtime_error&) {
              asking = std::make_unique<RawClient>(server_->Port());
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kCallers * kEach);
  const auto closed = Clock::now() + 5s;
  while (!old.front()->HungUp() && Clock::now() < closed) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(old.front()->HungUp());
  for (std::size_t i = arrived.size() - kCallers; i < arrived.size(); ++i) {
    EXPECT_FALSE(arrived[i]->HungUp()) << "arrival " << i;
  }
  EXPECT_LT(TimeFast(), kAnswered);
}

TEST_F(LoadTest, OutOfDescriptorsAcceptPausesAndResumes) {
  Start();
  RawClient open(server_->Port());
  open.Send(kFast);
  ASSERT_EQ(open.ReadResponse().body, "fast");

  // Sockets made while there is room, connected once there is none.
  std::vector<int> late;
  for (int i = 0; i < 3; ++i) {
    late.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval wait{5, 0};
    ::setsockopt(late.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    FileLimit limit(LowestFreeDescriptor());
    for (int fd : late) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, kFast, sizeof kFast - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof kFast - 1));
    }
    // Accepting fails and retries meanwhile; the open connection is served on.
    for (int i = 0; i < 10; ++i) {
      open.Send(kFast);
      EXPECT_EQ(open.ReadResponse().body, "fast");
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(server_->GetStats().connections, 1u);
  }
  // Once descriptors are free again, the waiting clients are answered.
  for (int fd : late) {
    std::string got;
    char buf[4096];
    while (got.find("fast") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    ::close(fd);
  }
  // Logged, but not at every retry.
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Too many open files"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace platform::http
