#include "platform/http_client/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace hc = platform::http_client;

// The server name a TLS ClientHello asks for ("" when it names none or is not one).
std::string ServerName(const std::string& hello) {
  std::size_t p = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  const auto u8 = [&](std::size_t at) -> std::size_t {
    return at < hello.size() ? static_cast<unsigned char>(hello[at]) : 0;
  };
  const auto u16 = [&](std::size_t at) { return u8(at) << 8 | u8(at + 1); };
  if (u8(0) != 22 || u8(5) != 1) return "";
  p += 1 + u8(p);   // session id
  p += 2 + u16(p);  // cipher suites
  p += 1 + u8(p);   // compression methods
  const std::size_t end = p + 2 + u16(p);
  for (p += 2; p + 4 <= end && p + 4 <= hello.size();) {
    const std::size_t type = u16(p), len = u16(p + 2);
    if (type == 0 && u8(p + 6) == 0) return hello.substr(p + 9, u16(p + 7));
    p += 4 + len;
  }
  return "";
}

// Listens on 127.0.0.1:443 (the port an https URL without a port names) and keeps the first
// bytes of each connection; answers nothing, so the handshake fails.
class HelloCatcher {
 public:
  HelloCatcher() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(443);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~HelloCatcher() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Accepts one connection and reads its ClientHello in the background.
  std::thread CatchOne(std::string& hello) {
    return std::thread([this, &hello] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (hello.size() < 5 || hello.size() < 5 + ServerNameLen(hello)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0 || std::chrono::steady_clock::now() > deadline) break;
        hello.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    });
  }

 private:
  static std::size_t ServerNameLen(const std::string& h) {
    return static_cast<unsigned char>(h[3]) << 8 | static_cast<unsigned char>(h[4]);
  }
  int fd_ = -1;
  bool ok_ = false;
};

// An https request to an address literal whose Host field names a domain goes to the
// address but asks for, and would verify, that domain; without a Host field the address is
// the name (and an address is never sent as a server name).
TEST(HttpClient, TlsServerNameFromHostFieldForAddressLiteral) {
  HelloCatcher catcher;
  if (!catcher.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:443";
  const struct {
    const char* host;
    const char* want;
  } cases[] = {{"vantor.test", "vantor.test"}, {"vantor.test:8443", "vantor.test"}, {"", ""}};
  for (const auto& c : cases) {
    std::string hello;
    std::thread t = catcher.CatchOne(hello);
    hc::Request req;
    req.url = "https://127.0.0.1/api/auth";
    req.host = c.host;
    req.deadline = hc::Clock::now() + 5s;
    hc::Response resp;
    const gavel::Error err = hc::Do(req, resp);
    t.join();
    EXPECT_TRUE(err) << c.host;  // the catcher never completes a handshake
    ASSERT_GE(hello.size(), 5u) << c.host;
    EXPECT_EQ(ServerName(hello), c.want) << c.host;
  }
}

}  // namespace
