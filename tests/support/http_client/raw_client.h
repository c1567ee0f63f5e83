// Blocking HTTP/1.1 client for tests that assert the bytes on the wire: it sends raw request
// bytes to 127.0.0.1:port and reads raw responses, one at a time, finding their end by
// Content-Length, chunked encoding or the closing of the connection. Every read waits at
// most the client's timeout (30 s by default: a bound on a hang, generous for a loaded machine).
// One test owns a client; not thread-safe. Failures (connect, I/O, time-out, malformed response)
// throw std::runtime_error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::http {

// One response as read: the raw bytes and their parts.
struct Response {
  std::string raw;  // exactly the bytes of this response
  int status = 0;
  std::string head;  // status line and header fields, without the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded (chunk framing removed)

  // First value of a header (name compared without case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // To host (an IPv4 address of this machine) instead, so that the peer the server sees is
  // host.
  RawClient(const std::string& host, int port,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes);
  // Reads one response; for_head: the response to a HEAD request (no body follows).
  Response ReadResponse(bool for_head = false);
  // Reads until the peer closes the connection and returns what came.
  std::string ReadToClose();
  // Reads exactly n bytes (after whatever a previous read left buffered).
  std::string ReadExactly(std::size_t n);
  // Whether the peer has closed the connection (waits up to the timeout for it).
  bool PeerClosed();
  // Whether the peer has ended the connection (its FIN or a reset has come), without reading
  // what it sent before: tells a peer that was cut from one that waits.
  bool HungUp() const;
  // The local port of the connection.
  int LocalPort() const;
  void Close();

 private:
  bool Fill();  // reads more bytes into buf_; false at end of stream

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// Sends one request on a new connection and reads one response.
Response RoundTrip(int port, std::string_view request);

// The request that upgrades target to a WebSocket connection, sent with the User-Agent agent
// (its key is fixed: the answer's accept value is not checked).
std::string WsUpgrade(std::string_view target, std::string_view agent);
// A client's text message as one frame, masked as a client's must be.
std::string WsTextFrame(std::string_view payload);
// Reads one server frame (unmasked, as a server sends them) and returns its payload.
std::string ReadWsFrame(RawClient& client);

// A TCP port that was free on every interface a moment ago.
int FreePort();

}  // namespace support::http
