// The server on loopback with real sockets: framing, keep-alive, limits, hijacking, failures.
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http/hijack.h"
#include "platform/http/mux.h"
#include "platform/http/util.h"
#include "support/http_client/raw_client.h"

namespace platform::http {
namespace {

using support::http::RawClient;
using support::http::Response;

// Each test gets its own server on its own port, with Serve() blocking on a second thread. The
// tests reach it only through real connections and through GetStats().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("/hello", [](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/plain");
      w.Write("hello");
    });
    mux_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.Write(r.method + " " + r.path + " " + r.remote_addr + " [" + r.ReadBody(1 << 20) + "]");
    });
    mux_.Handle("/stream", [](ResponseWriter& w, Request&) {
      // No length is declared and 50000 bytes go out in five writes, so the server must choose a
      // framing before it knows the size.
      std::string piece(10000, 'x');
      for (int i = 0; i < 5; ++i) w.Write(piece);
    });
    mux_.Handle("/sized", [](ResponseWriter& w, Request&) {
      // The declared length has to equal the sum of the two writes, 20000 + 10000, for the
      // connection to stay usable.
      w.Headers().Set("Content-Length", "30000");
      w.Write(std::string(20000, 'a'));
      w.Write(std::string(10000, 'b'));
    });
    mux_.Handle("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    mux_.Handle("/upload", [](ResponseWriter& w, Request& r) {
      // The limit must be raised before the first read. The huge argument to ReadBody leaves the
      // request's own limit, 100 or 200 bytes, as the one that applies.
      if (r.Query().contains("big")) r.SetBodyLimit(200);
      w.Write(std::to_string(r.ReadBody(1 << 30).size()));
    });
    mux_.Handle("/form", [](ResponseWriter& w, Request& r) {
      // Multipart bodies easily pass the server's 100 bytes, so the limit goes up before parsing
      // starts.
      r.SetBodyLimit(1 << 20);
      r.ParseMultipartForm(1 << 20);
      std::string out;
      for (const auto& [k, vs] : r.Form()) {
        for (const auto& v : vs) out += k + "=" + v + ";";
      }
      for (const auto& f : r.Files()) out += f.field + ":" + f.filename + ":" + f.data + ";";
      w.Write(out);
    });
    mux_.Handle("/hijack", [](ResponseWriter& w, Request&) {
      auto conn = w.Hijack();
      ASSERT_NE(conn, nullptr);
      // The bytes that were read along with the head are no longer in the socket. They are found
      // only in the buffer of the concrete stream type, hence the cast.
      auto* s = dynamic_cast<HijackedStream*>(conn.get());
      ASSERT_NE(s, nullptr);
      const std::string early = boost::beast::buffers_to_string(s->buffer.data());
      const std::string text = "RAW " + std::string(s->head.target()) + " early=" + early;
      boost::asio::write(s->stream.socket(), boost::asio::buffer(text));
      // The stream closes when conn goes.
    });
    ServerOptions opts;
    // These limits are low so that short requests can cross them: a field of 9000 bytes passes
    // 8192, and a body of 101 bytes passes 100.
    opts.max_header_bytes = 8 * 1024;
    opts.max_body_bytes = 100;
    opts.read_timeout = std::chrono::seconds(5);
    opts.write_timeout = std::chrono::seconds(5);
    opts.idle_timeout = std::chrono::seconds(5);
    server_ = std::make_unique<Server>(mux_.AsHandler(), opts);
    // Listening before the thread starts means that Port() is valid, and connections are possible,
    // as soon as SetUp returns.
    ASSERT_EQ(server_->Listen(), "");
    serve_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  void TearDown() override {
    // Serve() returns only after Stop(), so joining first would hang. The result is written by the
    // serving thread and may be read only after the join.
    server_->Stop();
    serve_.join();
    EXPECT_EQ(serve_result_, "");
  }

  int Port() const { return server_->Port(); }

  Mux mux_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::string serve_result_;
};

TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  RawClient c(Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  Response a = c.ReadResponse();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(a.Header("Content-Length"), "5");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(a.HasHeader("Date"));
  EXPECT_FALSE(a.HasHeader("Connection"));

  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  Response b = c.ReadResponse();
  // The echoed peer port equals the client's local port, which shows that this request came over
  // the same connection as the one before.
  EXPECT_EQ(b.body, "POST /echo 127.0.0.1:" + std::to_string(c.LocalPort()) + " [abc]");

  // A head larger than the first read of an idle connection, with a request pipelined behind
  // it; then a head that arrives in two pieces.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(3000, 'p') +
         "\r\nContent-Length: 1\r\n\r\nqGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The body is the single byte "q"; what follows in the same send is the next request, and the
  // server has to keep it for the next read.
  EXPECT_EQ(c.ReadResponse().body,
            "POST /echo 127.0.0.1:" + std::to_string(c.LocalPort()) + " [q]");
  EXPECT_EQ(c.ReadResponse().body, "hello");
  c.Send("GET /hel");
  // The pause makes it likely that the server sees the first half of the request line alone and
  // has to wait for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("lo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "hello");

  // Pipelined, with a chunked request body.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The chunked body must be consumed up to its final empty chunk, or the leftover bytes would be
  // read as the start of the next request.
  EXPECT_EQ(c.ReadResponse().body.substr(0, 11), "POST /echo ");
  Response d = c.ReadResponse();
  // The client asked for the close in this last request, so the server confirms it in the header
  // and then really hangs up.
  EXPECT_EQ(d.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, ResponseFraming) {
  RawClient c(Port());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  Response s = c.ReadResponse();
  EXPECT_EQ(s.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(s.HasHeader("Content-Length"));
  EXPECT_EQ(s.body, std::string(50000, 'x'));

  c.Send("GET /sized HTTP/1.1\r\nHost: x\r\n\r\n");
  Response z = c.ReadResponse();
  EXPECT_EQ(z.Header("Content-Length"), "30000");
  EXPECT_FALSE(z.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(z.body, std::string(20000, 'a') + std::string(10000, 'b'));

  c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // A HEAD answer carries the length the GET would have, 5, but no body. The reader is told so, as
  // it would otherwise wait for five bytes that never come.
  Response h = c.ReadResponse(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), "5");
  // The 4 is the "\r\n\r\n" that ends the head and is not part of it.
  EXPECT_EQ(h.raw.size(), h.head.size() + 4);  // no body bytes

  // The connection is still in step: a last request works.
  c.Send("GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n");
  Response n = c.ReadResponse();
  EXPECT_EQ(n.status, 404);
  EXPECT_EQ(n.body, "404 page not found\n");

  // HTTP/1.0 streaming: no chunking, the end of the body is the end of the connection.
  RawClient old(Port());
  old.Send("GET /stream HTTP/1.0\r\n\r\n");
  const std::string raw = old.ReadToClose();
  EXPECT_EQ(raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(raw.find("chunked"), std::string::npos);
  // Everything after the blank line is body: the total, less the position of the "\r\n\r\n" and
  // its four bytes, has to be the 50000 bytes written.
  EXPECT_EQ(raw.size() - raw.find("\r\n\r\n") - 4, 50000u);
}

TEST_F(ServerTest, BadInputGetsAnErrorStatusAndTheServerLives) {
  struct Case {
    std::string request;
    std::string want_prefix;
  };
  // Both body cases exceed the limit of 100 by one byte: the first says so in Content-Length, the
  // second only through its chunk, whose size 65 is hexadecimal for 101.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'z'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
           std::string(101, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n"},
      // A body over the limit that the handler leaves unread cannot be skipped.
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nabc", "HTTP/1.1 200 OK\r\n"},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(Port());
    c.Send(tc.request);
    const std::string raw = c.ReadToClose();  // each closes the connection, and says so
    EXPECT_EQ(raw.substr(0, tc.want_prefix.size()), tc.want_prefix) << raw.substr(0, 200);
    // The cut keeps the line end of the last field, so the search below also finds "Connection:
    // close" when it is the last one.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  }
  // The handler may raise its own limit.
  Response ok = support::http::RoundTrip(
      Port(), "POST /upload?big=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 150\r\n\r\n" +
                  std::string(150, 'z'));
  EXPECT_EQ(ok.body, "150");
  // Chunk size 96 is hexadecimal for 150: above the server's limit of 100 and below the 200 that
  // the handler sets.
  Response chunked = support::http::RoundTrip(
      Port(), "POST /upload?big=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" +
                  std::string(150, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "150");
  // An ordinary request on a new connection shows that none of the failures above took the server
  // down.
  EXPECT_EQ(support::http::RoundTrip(Port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "hello");
}

TEST_F(ServerTest, OnlyChunkedAloneFramesABody) {
  // The body of the first request is itself a request: read as one, it would be smuggled.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string fields;
    std::string want_prefix;
  };
  // A lone coding other than chunked is answered with 501. Chunked in a list, repeated, quoted or
  // next to a Content-Length gets 400, since the end of the body would then be open to more than
  // one reading.
  const Case cases[] = {
      {"Transfer-Encoding: xchunked", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Transfer-Encoding: gzip", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Transfer-Encoding: identity", "HTTP/1.1 501 Not Implemented\r\n"},
      {"Transfer-Encoding: chunked, identity", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: gzip, chunked", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(smuggled.size()),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"Transfer-Encoding: \"chunked\"", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n\r\n" + smuggled);
    const std::string raw = c.ReadToClose();
    EXPECT_EQ(raw.substr(0, tc.want_prefix.size()), tc.want_prefix) << tc.fields << "\n" << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    // "hello" would show up in two ways: if /echo had run and returned the body, which contains
    // "/hello", or if the body had been answered as a second request. Its absence rules out both.
    EXPECT_EQ(raw.find("hello"), std::string::npos) << tc.fields << "\n" << raw;
  }
  // Chunked alone, in any case of letters, frames the body.
  Response ok = support::http::RoundTrip(
      Port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("[abc]"), std::string::npos) << ok.body;
}

TEST_F(ServerTest, ExpectContinueAndMultipart) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nDATA\r\n"
      "--B--\r\n";
  RawClient c(Port());
  c.Send(
      "POST /form?q=1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // The client holds the body back until the interim answer has arrived in full, exactly 25 bytes
  // with the blank line; what comes after it is the final response.
  EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send(body);
  EXPECT_EQ(c.ReadResponse().body, "q=1;t=v;f:a.txt:DATA;");
}

TEST_F(ServerTest, HijackHandsOverTheConnection) {
  RawClient c(Port());
  // EARLY goes out in the same send as the head, so the server can pick it up while still reading
  // the request. The handler has to find it in the stream's buffer.
  c.Send("GET /hijack HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\n\r\nEARLY");
  const std::string raw = c.ReadToClose();
  // The whole output is the handler's own text: after a hijack the server adds no status line or
  // headers.
  EXPECT_EQ(raw, "RAW /hijack early=EARLY");
}

TEST_F(ServerTest, IdleKeepAliveConnectionHoldsNoWorker) {
  RawClient c(Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "hello");
  // The worker finishes just after the response is on the wire; wait for it to let go.
  ServerStats s = server_->GetStats();
  // Stats are a snapshot and must be fetched anew each time; the wait is bounded at 500 rounds of
  // 2 ms, about one second.
  for (int i = 0; i < 500 && s.active_workers != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s = server_->GetStats();
  }
  EXPECT_EQ(s.active_workers, 0u);
  // The connection is still open and counted although no worker is busy with it, so idle clients
  // do not use up threads.
  EXPECT_EQ(s.connections, 1u);
  EXPECT_GE(s.requests, 1u);
  // Still usable afterwards.
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "hello");
}

TEST(Server, StopClosesIdleConnectionsAndServeReturns) {
  Mux mux;
  mux.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  Server server(mux.AsHandler());
  std::string result = "unset";
  // Listen() was not called, so Serve() opens the port itself on this thread. Port() stays 0 until
  // then, which is why the test spins on it before connecting.
  std::thread t([&] { result = server.Serve(); });
  while (server.Port() == 0) std::this_thread::yield();
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "ok");
  server.Stop();
  // The client still holds its connection open here; if Stop() waited for clients to leave, this
  // join would not return.
  t.join();
  EXPECT_EQ(result, "");
  EXPECT_TRUE(c.PeerClosed());
}

// The Date of every response is the server's clock, the second it is sent in.
TEST(Server, DateHeaderComesFromItsClock) {
  Mux mux;
  mux.Handle("/", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  // Declared before the server, which gets only a pointer to it, so the clock is destroyed after
  // the server.
  platform::TestClock clock(platform::FromUnixS(1136214245));
  ServerOptions opts;
  opts.clock = &clock;
  Server server(mux.AsHandler(), opts);
  std::thread t([&] { server.Serve(); });
  while (server.Port() == 0) std::this_thread::yield();
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().Header("Date"), "Mon, 02 Jan 2006 15:04:05 GMT");
  // A day and 1.5 seconds after 15:04:05 is 15:04:06.5 on the next day; the header drops the
  // fraction and shows 15:04:06.
  clock.Advance(std::chrono::hours(24) + std::chrono::milliseconds(1500));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().Header("Date"), "Tue, 03 Jan 2006 15:04:06 GMT");
  server.Stop();
  t.join();
}

TEST(Server, SlowClientsAreCutOff) {
  Mux mux;
  mux.Handle(
      "/", [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.ReadBody(1000).size())); });
  ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(300);
  opts.idle_timeout = std::chrono::milliseconds(300);
  Server server(mux.AsHandler(), opts);
  ASSERT_EQ(server.Listen(), "");
  std::thread t([&] { server.Serve(); });

  RawClient head(server.Port());  // a head that never ends
  head.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  RawClient body(server.Port());  // a body that never ends
  body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  RawClient idle(server.Port());  // a keep-alive connection left idle
  // This request is complete and gets its answer, so it is the idle timeout, not the read timeout,
  // that ends the connection afterwards.
  idle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(idle.ReadResponse().body, "2");

  EXPECT_TRUE(head.PeerClosed());
  // Only the absence of a success is checked: the handler must not answer as if the three bytes
  // were the whole body of ten.
  EXPECT_EQ(body.ReadToClose().find("200 OK"), std::string::npos);
  EXPECT_TRUE(idle.PeerClosed());
  server.Stop();
  t.join();
}

}  // namespace
}  // namespace platform::http
