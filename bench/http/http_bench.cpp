// Speed of the HTTP layer: a keep-alive round trip on loopback, routing, and multipart
// parsing.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "platform/http/multipart.h"
#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "support/http_client/raw_client.h"

namespace platform::http {
namespace {

// The server runs on its own thread while this one sends a request and waits for its whole answer,
// so each iteration is one round trip on the same connection.
void BM_KeepAliveRoundTrip(benchmark::State& state) {
  Mux mux;
  mux.Handle("/api/x", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.Write("{\"code\":200}");
  });
  Server server(mux.AsHandler());
  // A non-empty result is the failure; returning here is fine because no thread has been started
  // yet.
  if (!server.Listen().empty()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread t([&] { server.Serve(); });
  {
    // The inner block destroys the client before the server is stopped.
    support::http::RawClient c(server.Port());
    const std::string req = "GET /api/x?a=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\n\r\n";
    for (auto _ : state) {
      c.Send(req);
      benchmark::DoNotOptimize(c.ReadResponse());
    }
  }
  // Must come before join, which waits for Serve to return.
  server.Stop();
  t.join();
}
// Wall time, since this thread's CPU time would leave out the work done on the server's thread.
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

void BM_MuxRoute(benchmark::State& state) {
  Mux mux;
  for (int i = 0; i < 60; ++i) {
    mux.Handle("/api/e" + std::to_string(i), [](ResponseWriter&, Request&) {});
  }
  mux.Handle("/dl/", [](ResponseWriter&, Request&) {});
  Request r = NewRequest("GET", "/api/e42");
  Recorder w;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mux.Match(r));
  }
}
BENCHMARK(BM_MuxRoute);

void BM_MultipartParse(benchmark::State& state) {
  const std::string data(1 << 20, 'd');
  const std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + data +
      "\r\n--bnd--\r\n";
  std::size_t got = 0;
  for (auto _ : state) {
    // The parser takes one body from start to Finish, so each iteration builds a new one and its
    // set-up is timed too.
    MultipartParser::Callbacks cb;
    cb.on_part_data = [&](std::string_view d) { got += d.size(); };
    MultipartParser p("bnd", cb);
    // 1 MiB of data plus the framing makes 33 pieces: 32 full ones and a short last one, which
    // substr clamps.
    for (std::size_t off = 0; off < body.size(); off += 32768) {
      p.Feed(std::string_view(body).substr(off, 32768));
    }
    p.Finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_MultipartParse);

}  // namespace
}  // namespace platform::http

BENCHMARK_MAIN();
