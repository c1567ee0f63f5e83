// Chunked upload throughput and the server's memory while it streams chunks to disk.
//   bench_upload serve --dir D [--seconds N]   upload handler at /api/upload, "/rss" reports
//                                              the process's VmRSS and VmHWM in KiB
//   bench_upload drive --port P [--mib 64] [--chunk-mib 1] [--conns 4] [--path /sink]
//                      [--token bench] [--pid N]
// The driver sends one file of --mib MiB in --chunk-mib MiB multipart chunks over --conns
// keep-alive connections and prints MB/s and the server's peak RSS growth. With --pid the
// server is another program (the service): its memory is read from /proc/N/status.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferry/ferry.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "support/driver.h"
#include "support/http_client/raw_client.h"

namespace {

long StatusKiB(const std::string& key, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

int Serve(int argc, char** argv) {
  const std::string dir = support::Flag(argc, argv, "dir", "/tmp/ferry-bench");
  const int seconds = std::stoi(support::Flag(argc, argv, "seconds", "300"));
  ferry::Config cfg;
  cfg.Queue = dir + "/queue";
  cfg.Store = dir + "/store";
  cfg.Limit = 1LL << 40;
  cfg.Chunk = 1 << 20;
  gavel::Error err;
  auto handler = ferry::NewHandler(&cfg, &err);
  if (!handler) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  platform::http::Mux mux;
  mux.Handle("/api/upload", handler->AsHandler());
  mux.Handle("/rss", [](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.Write(std::to_string(StatusKiB("VmRSS")) + " " + std::to_string(StatusKiB("VmHWM")));
  });
  // The same bodies read and dropped: the HTTP layer's share of the time.
  mux.Handle("/sink", [](platform::http::ResponseWriter& w, platform::http::Request& r) {
    r.SetBodyLimit(64 << 20);
    std::vector<char> buf(256 * 1024);
    while (r.body->Read(buf.data(), buf.size()) != 0) {
    }
    w.Write("{\"code\":100}");
  });
  platform::http::Server server(mux.AsHandler());
  if (const std::string e = server.Listen(); !e.empty()) {
    std::cerr << e << "\n";
    return 1;
  }
  std::cout << "port " << server.Port() << std::endl;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.Stop();
  });
  stopper.detach();
  server.Serve();
  return 0;
}

std::string Get(int port, const std::string& target) {
  return support::http::RoundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n").body;
}

int Drive(int argc, char** argv) {
  const int port = std::stoi(support::Flag(argc, argv, "port", "0"));
  const long mib = std::stol(support::Flag(argc, argv, "mib", "64"));
  const long chunk_mib = std::stol(support::Flag(argc, argv, "chunk-mib", "1"));
  const int conns = std::stoi(support::Flag(argc, argv, "conns", "4"));
  const std::string path = support::Flag(argc, argv, "path", "/api/upload");
  const long cnt = mib / chunk_mib;
  const std::string data(static_cast<std::size_t>(chunk_mib) << 20, 'u');
  const std::string name = "bench-" + std::to_string(::getpid()) + ".bin";
  const std::string token = support::Flag(argc, argv, "token", "bench");
  const std::string pid = support::Flag(argc, argv, "pid", "");
  const auto rss = [&] {
    if (pid.empty()) return Get(port, "/rss");
    return std::to_string(StatusKiB("VmRSS", pid)) + " " + std::to_string(StatusKiB("VmHWM", pid));
  };

  std::istringstream before(rss());
  long rss0 = 0, hwm0 = 0;
  before >> rss0 >> hwm0;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> last(conns);
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      support::http::RawClient client(port, std::chrono::seconds(60));
      for (long i = c + 1; i <= cnt; i += conns) {
        const std::string body =
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
            "\"\r\n\r\n" + data + "\r\n--B--\r\n";
        client.Send("POST " + path + "?t=" + token + "&cnt=" + std::to_string(cnt) +
                    "&idx=" + std::to_string(i) +
                    " HTTP/1.1\r\nHost: b\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto r = client.ReadResponse();
        if (r.body.find("\"code\":200") != std::string::npos) last[c] = r.body;
        if (r.body.find("\"code\":100") == std::string::npos && last[c].empty()) {
          std::cerr << "unexpected answer: " << r.body;
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A request that completes the set may be answered 100 when another one joined it; the
  // file is in place once a status query says so.
  const std::string status =
      support::http::RoundTrip(port, "POST /api/upload?t=" + token + "&name=" + name + "&cnt=1" +
                                         " HTTP/1.1\r\nHost: b\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\n"
                                         "Content-Length: 0\r\n\r\n")
          .body;
  std::istringstream after(rss());
  long rss1 = 0, hwm1 = 0;
  after >> rss1 >> hwm1;
  std::printf("%s: %ld MiB in %ld MiB chunks over %d connections: %.1f s, %.0f MB/s\n",
              path.c_str(), mib, chunk_mib, conns, secs,
              static_cast<double>(mib << 20) / 1e6 / secs);
  std::printf("server RSS before %ld KiB, peak %ld KiB (growth %ld KiB)\n", rss0, hwm1,
              hwm1 - rss0);
  std::printf("status of the stored file: %s", status.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc, argv);
  if (mode == "drive") return Drive(argc, argv);
  std::cerr << "usage: bench_upload serve|drive [flags]\n";
  return 2;
}
