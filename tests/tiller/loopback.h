// Test helper: a platform::http::Server on 127.0.0.1 (ephemeral port) serving a private
// multiplexer, and the raw request text a test sends. One test suite owns a server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace tiller::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(platform::http::Mux& mux, platform::http::ServerOptions options = {})
      : server_(mux.AsHandler(), std::move(options)) {
    const std::string err = server_.Listen();
    EXPECT_EQ(err, "");
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~LoopbackServer() {
    server_.Stop();
    thread_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  platform::http::Server server_;
  std::thread thread_;
};

// "METHOD target HTTP/1.1" with Host, the given header lines and the body (Content-Length
// set when there is one).
inline std::string RawRequest(std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers = {},
                              std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace tiller::testing
