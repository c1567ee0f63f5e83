// The WebSocket session on a real server over loopback: what the peer sees on the wire and
// what the session hands up.
#include "platform/ws/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "support/http_client/raw_client.h"

namespace platform::ws {
namespace {

using namespace std::chrono_literals;
using support::http::RawClient;

constexpr char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";

// A client frame (masked, as clients must send them).
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

class SessionTest : public ::testing::Test {
 protected:
  void Serve(Options options, std::size_t io_threads = 0) {
    mux_.Handle("/hello", [](http::ResponseWriter& w, http::Request&) { w.Write("hello"); });
    mux_.Handle("/ws", [this, options](http::ResponseWriter& w, http::Request& r) {
      std::shared_ptr<Session> s;
      try {
        http::HandOverPlace place = w.ReserveHandOver();
        ASSERT_NE(place, nullptr);
        s = Accept(w.Hijack(), r.remote_addr, options, ready_, {std::move(place)});
      } catch (const std::runtime_error&) {
        return;  // answered on the wire by the layer
      }
      s->Start(
          [this](Session&, std::string_view text) {
            std::unique_lock lock(mu_);
            texts_.emplace_back(text);
            cv_.notify_all();
            if (text == "block") cv_.wait_for(lock, 10s, [this] { return released_; });
            return text != "stop";
          },
          [this](Session&, const std::string& why) {
            std::lock_guard lock(mu_);
            ended_ = why;
            cv_.notify_all();
          });
      std::lock_guard lock(mu_);
      session_ = s;
      cv_.notify_all();
    });
    http::ServerOptions server_options;
    server_options.io_threads = io_threads;
    server_ = std::make_unique<http::Server>(mux_.AsHandler(), server_options);
    ASSERT_EQ(server_->Listen(), "");
    serve_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    session_.reset();  // before the I/O context it lives on
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }

  // Sends the upgrade (and what follows it in the same write) and reads the answer's head.
  std::string Upgrade(RawClient& c, const std::string& after = "") {
    c.Send(kUpgrade + after);
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += c.ReadExactly(1);
    return head;
  }
  std::shared_ptr<Session> WaitSession() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [this] { return session_ != nullptr; }));
    return session_;
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, done);
  }
  // Waits for what no handler announces, such as the server's counts.
  static bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::size_t HandedOver() const { return server_->GetStats().handed_over; }
  // Forgets the session served last, so that WaitSession waits for the next.
  void NextSession() {
    std::lock_guard lock(mu_);
    session_.reset();
  }

  Ready ready_;  // set before Serve
  http::Mux mux_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::shared_ptr<Session> session_;
  std::vector<std::string> texts_;
  std::optional<std::string> ended_;
  bool released_ = false;
};

TEST_F(SessionTest, HandshakeNegotiatesNothingAndKeepsFramesSentWithIt) {
  Serve({});
  RawClient c(server_->Port());
  const std::string head =
      Upgrade(c, ClientFrame(2, "binary") + ClientFrame(1, "first") + ClientFrame(1, "second"));
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(WaitFor([this] { return texts_.size() == 2; }));
  EXPECT_EQ(texts_, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(ended_);

  // A false answer of the handler ends the session without the end handler.
  c.Send(ClientFrame(1, "stop"));
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(WaitSession()->Closed());
  EXPECT_FALSE(WaitSession()->Write(std::make_shared<const std::string>("late")));
}

// The frame is larger than the bound in bytes: with nothing waiting before it, it goes.
TEST_F(SessionTest, WriteSendsOneUnfragmentedTextFrame) {
  Serve({.queue_bytes = 50000});
  RawClient c(server_->Port());
  Upgrade(c);
  const std::string payload(100000, 'p');
  ASSERT_TRUE(WaitSession()->Write(std::make_shared<const std::string>(payload)));
  const std::string header = c.ReadExactly(10);
  EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x81);  // FIN, text
  EXPECT_EQ(static_cast<unsigned char>(header[1]), 127);   // unmasked, 64-bit length
  std::uint64_t len = 0;
  for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(header[i]);
  EXPECT_EQ(len, payload.size());
  EXPECT_EQ(c.ReadExactly(payload.size()), payload);
}

TEST_F(SessionTest, MessageOverTheReadLimitEndsTheSession) {
  Serve({.read_limit = 1000, .queue_limit = kQueueLimit});
  RawClient c(server_->Port());
  Upgrade(c, ClientFrame(1, std::string(1000, 'a')));
  c.Send(ClientFrame(1, std::string(1001, 'b')));
  EXPECT_TRUE(WaitFor([this] { return ended_.has_value(); }));
  EXPECT_EQ(texts_.size(), 1u);
  EXPECT_TRUE(WaitSession()->Closed());
  EXPECT_TRUE(c.PeerClosed());
}

class QueueBoundTest : public SessionTest, public ::testing::WithParamInterface<Options> {};

// Past either bound, frames or bytes (each frame counted whole, although it is one shared
// frame): beyond the bound only what the sockets took in meanwhile was written.
TEST_P(QueueBoundTest, PeerThatStopsReadingIsClosedAtTheQueueBound) {
  Serve(GetParam());
  RawClient c(server_->Port());
  Upgrade(c);
  const std::shared_ptr<Session> s = WaitSession();
  const Frame frame = std::make_shared<const std::string>(std::string(256 * 1024, 'x'));
  int written = 0;
  while (written < 100000 && s->Write(frame)) ++written;
  EXPECT_LT(written, 100);
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->Write(frame));
  EXPECT_TRUE(WaitFor([this] { return ended_.has_value(); }));
  EXPECT_TRUE(c.PeerClosed());
}

INSTANTIATE_TEST_SUITE_P(Bounds, QueueBoundTest,
                         ::testing::Values(Options{.queue_limit = 4},
                                           Options{.queue_bytes = 1024 * 1024}),
                         [](const ::testing::TestParamInfo<Options>& p) {
                           return std::string(p.param.queue_limit < kQueueLimit ? "Frames"
                                                                                : "Bytes");
                         });

// Whoever is handed the session before the answer may write at once, from any number of
// threads: the frames leave after the 101, each thread's in its order, none lost.
TEST_F(SessionTest, FramesWrittenBeforeTheAnswerLeaveAfterIt) {
  constexpr int kWriters = 8;
  constexpr int kFrames = 100;
  std::vector<std::jthread> writers;
  std::atomic<int> readied = 0;
  ready_ = [&](const std::shared_ptr<Session>& s) {
    ++readied;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([s, t] {
        for (int i = 0; i < kFrames; ++i) {
          EXPECT_TRUE(s->Write(std::make_shared<const std::string>(std::to_string(t * 1000 + i))));
        }
      });
    }
  };
  Serve({});
  RawClient c(server_->Port());
  EXPECT_TRUE(Upgrade(c).starts_with("HTTP/1.1 101 "));
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kFrames; ++n) {
    const std::string header = c.ReadExactly(2);
    ASSERT_EQ(static_cast<unsigned char>(header[0]), 0x81);
    const int got = std::stoi(c.ReadExactly(static_cast<unsigned char>(header[1])));
    ASSERT_EQ(got % 1000, next[got / 1000]++) << "writer " << got / 1000;
  }
  EXPECT_EQ(readied.load(), 1);

  // A request the layer refuses never reaches the hook.
  RawClient refused(server_->Port());
  refused.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.ReadExactly(12).starts_with("HTTP/1.1 400"));
  EXPECT_EQ(readied.load(), 1);
}

// Several writers fan frames out to many sessions spread over the loops, as publishers do,
// while some peers hang up midway and one never reads: every reading peer gets every frame
// byte for byte, each writer's in its order; the others hold no one up.
TEST_F(SessionTest, ManyWritersToManySessionsKeepEachSessionsOrder) {
  constexpr int kPeers = 40;
  constexpr int kWriters = 4;
  constexpr int kFrames = 200;
  std::vector<std::shared_ptr<Session>> sessions;  // in the order the peers connected
  ready_ = [&](const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    sessions.push_back(s);
    cv_.notify_all();
  };
  Serve({}, 4);  // all frames together stay below the bound: no reading peer is dropped
  std::vector<std::unique_ptr<RawClient>> peers;
  for (int i = 0; i <= kPeers; ++i) {
    peers.push_back(std::make_unique<RawClient>(server_->Port()));
    Upgrade(*peers.back());
    ASSERT_TRUE(WaitFor([&] { return sessions.size() == peers.size(); }));
  }
  RawClient& stalled = *peers[kPeers];
  const std::string pad(2000, 'p');
  const auto frame_of = [&](int w, int i) { return std::to_string(w * 1000 + i) + ":" + pad; };

  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        const Frame f = std::make_shared<const std::string>(frame_of(w, i));
        for (const auto& s : sessions) s->Write(f);  // refused once closed
      }
    });
  }
  std::vector<std::jthread> readers;
  for (int p = 0; p < kPeers; ++p) {
    readers.emplace_back([&, p] {
      RawClient& c = *peers[p];
      if (p % 8 == 7) {  // hangs up after a few frames
        c.ReadExactly(4 + frame_of(0, 0).size());
        return c.Close();
      }
      std::vector<int> next(kWriters, 0);
      for (int n = 0; n < kWriters * kFrames; ++n) {
        const std::string header = c.ReadExactly(4);
        ASSERT_EQ(static_cast<unsigned char>(header[0]), 0x81);
        ASSERT_EQ(static_cast<unsigned char>(header[1]), 126);
        const std::string text = c.ReadExactly(static_cast<unsigned char>(header[2]) << 8 |
                                               static_cast<unsigned char>(header[3]));
        const int got = std::stoi(text);
        ASSERT_EQ(text, frame_of(got / 1000, next[got / 1000]++)) << "peer " << p;
      }
    });
  }
  writers.clear();
  readers.clear();
  for (int p = 0; p < kPeers; ++p) {
    if (p % 8 == 7) {
      EXPECT_TRUE(WaitFor([&] { return sessions[p]->Closed(); })) << "peer " << p;
    } else {
      EXPECT_FALSE(sessions[p]->Closed()) << "peer " << p;
    }
  }
  stalled.Close();
  std::lock_guard lock(mu_);
  sessions.clear();  // before the I/O context they live on
}

// A session's place among the connections handed over is given back however it ends, once
// its connection is closed; a session over a request that is no upgrade gives it back too.
TEST_F(SessionTest, EverySessionEndGivesItsPlaceBack) {
  Serve({.queue_limit = 4});
  const Frame big = std::make_shared<const std::string>(std::string(256 * 1024, 'x'));
  const struct {
    const char* name;
    std::function<void(RawClient&, Session&)> end;
  } ends[] = {
      {"peer's close frame", [](RawClient& c, Session&) { c.Send(ClientFrame(8, "")); }},
      {"peer hangs up", [](RawClient& c, Session&) { c.Close(); }},
      {"handler's false", [](RawClient& c, Session&) { c.Send(ClientFrame(1, "stop")); }},
      {"Close", [](RawClient&, Session& s) { s.Close(); }},
      {"queue bound",
       [&](RawClient&, Session& s) {
         for (int i = 0; i < 1000 && s.Write(big); ++i) {
         }
       }},
  };
  for (const auto& e : ends) {
    RawClient c(server_->Port());
    Upgrade(c);
    const std::shared_ptr<Session> s = WaitSession();
    EXPECT_EQ(HandedOver(), 1u) << e.name;
    e.end(c, *s);
    EXPECT_TRUE(Eventually([&] { return HandedOver() == 0; })) << e.name;
    EXPECT_TRUE(s->Closed()) << e.name;
    NextSession();
  }
  RawClient refused(server_->Port());
  refused.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.ReadExactly(12).starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(Eventually([&] { return HandedOver() == 0; }));
}

// A frame that comes while those before it have made no progress for the stall bound resets
// the session, long before the queue's bounds; a peer that reads now and then is served on,
// however far behind it is.
TEST_F(SessionTest, WritesThatMakeNoProgressResetTheSession) {
  constexpr auto kStall = 500ms;
  Serve({.queue_bytes = 256u << 20, .stall = kStall});
  RawClient reading(server_->Port());
  Upgrade(reading);
  const std::shared_ptr<Session> behind = WaitSession();
  NextSession();
  RawClient stalled(server_->Port());
  Upgrade(stalled);
  const std::shared_ptr<Session> stuck = WaitSession();
  // 32 MiB each, far more than the sockets hold.
  const std::string payload(256 * 1024, 'x');
  const Frame big = std::make_shared<const std::string>(payload);
  constexpr int kBig = 128;
  for (int i = 0; i < kBig; ++i) {
    ASSERT_TRUE(behind->Write(big));
    ASSERT_TRUE(stuck->Write(big));
  }
  // A MiB every 50 ms, while a small frame comes to each: a few stall bounds long.
  const Frame small = std::make_shared<const std::string>("small");
  std::size_t read = 0;
  const auto until = std::chrono::steady_clock::now() + 3 * kStall;
  while (std::chrono::steady_clock::now() < until) {
    read += reading.ReadExactly(1024 * 1024).size();
    behind->Write(small);
    stuck->Write(small);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Eventually([&] { return stuck->Closed(); }));
  EXPECT_TRUE(Eventually([&] { return stalled.HungUp(); }));
  EXPECT_FALSE(behind->Closed());
  // The reading peer gets all that was written to it, in order.
  const std::size_t frame_bytes = 10 + payload.size();
  reading.ReadExactly(kBig * frame_bytes - read);
  EXPECT_EQ(reading.ReadExactly(7), "\x81\x05small");
  EXPECT_FALSE(behind->Closed());
}

// A handler that waits (for the database, say) holds its thread only: the loop grows and
// serves its other connections meanwhile.
TEST_F(SessionTest, BlockedTextHandlerDoesNotHoldUpTheLoop) {
  Serve({}, 1);
  RawClient ws(server_->Port());
  Upgrade(ws, ClientFrame(1, "block"));
  EXPECT_TRUE(WaitFor([this] { return !texts_.empty(); }));
  RawClient http(server_->Port());
  http.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(http.ReadResponse().body, "hello");
  std::lock_guard lock(mu_);
  EXPECT_FALSE(released_);  // still blocked while the request was served
}

}  // namespace
}  // namespace platform::ws
