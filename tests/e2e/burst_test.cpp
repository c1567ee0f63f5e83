// Bursts of failures through the real binary: gateways that drop at once and requests that
// fail at once, on every I/O thread, are each logged with their call stack by one symboliser
// for the whole service, and the service answers meanwhile.
#include "harness.h"
#include "support/proc.h"

namespace e2e {
namespace {

constexpr char kFailingUpload[] =
    "POST /api/upload?t=burst&name=a HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 13\r\n\r\nno parts here";

// Sends the failing upload; its answer is code 500 with its call stack.
void FailUpload(int port) {
  support::http::RawClient client(port, 60s);
  client.Send(kFailingUpload);
  const support::http::Response r = client.ReadResponse();
  const platform::Json j = platform::ParseJson(r.body);
  EXPECT_EQ(j["code"], 500) << r.body;
  EXPECT_NE(j["data"].get<std::string>().find(") ferry::"), std::string::npos) << r.body;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class E2eBurst : public E2eService {};

TEST_F(E2eBurst, FailuresAtOnceShareOneSymboliser) {
  auto service = Start("service");
  WaitServing(*service);
  const fs::path log = dir_.path() / "logs" / "log";
  // Once a failure is answered the symboliser is ready.
  FailUpload(port_);
  const int mapped = support::ProgramMappings(service->Pid());
  ASSERT_GT(mapped, 0);

  // Gateways are dealt to the I/O loops in turn, so their drops fail reads on every loop.
  constexpr int kGateways = 64;
  constexpr int kUploaders = 8;
  constexpr int kUploads = 8;
  std::vector<std::unique_ptr<support::http::RawClient>> gateways;
  for (int i = 0; i < kGateways; ++i) {
    gateways.push_back(std::make_unique<support::http::RawClient>(port_, 60s));
    gateways.back()->Send(support::http::WsUpgrade("/api/ws?chan=burst", "kestrel/e2e"));
    ASSERT_EQ(gateways.back()->ReadResponse().status, 101);
  }
  const std::size_t ended = Count(ReadFile(log), "End of file");
  std::atomic<bool> done{false};
  std::atomic<int> versions{0};
  std::thread prober([&] {
    support::http::RawClient client(port_, 60s);
    while (!done) {
      client.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (client.ReadResponse().status == 200) ++versions;
    }
  });
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kUploaders; ++t) {
    uploaders.emplace_back([this] {
      for (int i = 0; i < kUploads; ++i) FailUpload(port_);
    });
  }
  for (auto& g : gateways) g->Close();
  for (std::thread& t : uploaders) t.join();
  EXPECT_TRUE(Eventually([&] { return Count(ReadFile(log), "End of file") >= ended + kGateways; }))
      << ReadFile(log);
  done = true;
  prober.join();
  EXPECT_GT(versions, 0);

  EXPECT_EQ(support::ProgramMappings(service->Pid()), mapped);
  EXPECT_TRUE(service->Alive());
}

}  // namespace
}  // namespace e2e
