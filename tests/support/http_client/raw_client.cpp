/*
 * Speaks HTTP/1.1 and WebSocket framing over a blocking IPv4 socket. Fill is the one place that
 * receives bytes, and it appends them to buf_; the readers call it until buf_ holds what they
 * need, then remove just that part. Whatever lies beyond stays for the next read, so a response
 * and the frames behind it may arrive together. The free functions build requests and client
 * frames, and read through the client's public methods.
 */
#include "support/http_client/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace support::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header that is present but empty from an absent one; Header gives "" for both.
bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

RawClient::RawClient(int port, std::chrono::milliseconds timeout)
    : RawClient("127.0.0.1", port, timeout) {}

RawClient::RawClient(const std::string& host, int port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only dotted addresses parse; a name such as "localhost" throws, since nothing is resolved
  // here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before close can change errno. The socket is closed by hand because no
    // destructor runs for an object whose constructor throws.
    const std::string err = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + err);
  }
}

RawClient::~RawClient() { Close(); }

// May be called repeatedly: with fd_ at -1 the destructor does not close a number the system may
// have reused.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int RawClient::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error to throw instead of a SIGPIPE that ends the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The timeout bounds each wait for more bytes, so it starts anew with every call a reader makes.
bool RawClient::Fill() {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (r == 0) throw std::runtime_error("read: time-out");
  if (r < 0) throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
  char tmp[16384];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) {
    // A reset counts as the end of the stream, just like an orderly close.
    if (errno == ECONNRESET) return false;
    throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
  }
  if (n == 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

Response RawClient::ReadResponse(bool for_head) {
  Response r;
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) throw std::runtime_error("connection closed before a response head");
  }
  r.head = buf_.substr(0, head_end);
  std::string_view rest(r.head);
  const auto eol = rest.find("\r\n");
  const std::string_view status_line = rest.substr(0, eol);
  // "HTTP/1.1 200" has 12 characters, with the status code at offset 9.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") {
    throw std::runtime_error("malformed status line: " + std::string(status_line));
  }
  r.status = std::stoi(std::string(status_line.substr(9, 3)));
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("malformed header line");
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(Trim(line.substr(colon + 1))));
  }
  // From here on pos is the end of what has been parsed. It is an offset, not a view, because Fill
  // may move buf_'s storage.
  std::size_t pos = head_end + 4;
  // These responses have no body even if a header states a length; waiting for one would run into
  // the time-out. After a 101, the bytes that follow stay buffered for ReadWsFrame.
  const bool no_body = for_head || r.status == 204 || r.status == 304 || r.status / 100 == 1;
  if (no_body) {
  } else if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      std::size_t line_end;
      while ((line_end = buf_.find("\r\n", pos)) == std::string::npos) {
        if (!Fill()) throw std::runtime_error("connection closed inside a chunk size");
      }
      // The size is hexadecimal, and stoul stops at the first other character: "1a;x=y" gives 26,
      // and the extension is ignored.
      const std::size_t size = std::stoul(buf_.substr(pos, line_end - pos), nullptr, 16);
      pos = line_end + 2;
      if (size == 0) {
        // Trailer fields, then an empty line.
        std::size_t end;
        while ((end = buf_.find("\r\n", pos)) == std::string::npos) {
          if (!Fill()) throw std::runtime_error("connection closed inside the trailer");
        }
        // A line end right at pos is the empty line. Trailer fields are stepped over: they stay in
        // raw but are not added to headers.
        while (end != pos) {
          pos = end + 2;
          while ((end = buf_.find("\r\n", pos)) == std::string::npos) {
            if (!Fill()) throw std::runtime_error("connection closed inside the trailer");
          }
        }
        pos += 2;
        break;
      }
      // The two extra bytes are the line end after the data: a chunk of 5 needs 7 bytes from pos.
      while (buf_.size() < pos + size + 2) {
        if (!Fill()) throw std::runtime_error("connection closed inside a chunk");
      }
      r.body.append(buf_, pos, size);
      if (buf_.compare(pos + size, 2, "\r\n") != 0) throw std::runtime_error("bad chunk end");
      pos += size + 2;
    }
  } else if (r.HasHeader("Content-Length")) {
    const std::size_t n = std::stoul(r.Header("Content-Length"));
    while (buf_.size() < pos + n) {
      if (!Fill()) throw std::runtime_error("connection closed inside the body");
    }
    r.body = buf_.substr(pos, n);
    pos += n;
  } else {
    // With neither framing header, the body runs until the peer closes; one that keeps the
    // connection open leads to the time-out.
    while (Fill()) {
    }
    r.body = buf_.substr(pos);
    pos = buf_.size();
  }
  r.raw = buf_.substr(0, pos);
  buf_.erase(0, pos);
  return r;
}

std::string RawClient::ReadToClose() {
  while (Fill()) {
  }
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return out;
}

// When the stream ends early, the bytes that did come stay in buf_.
std::string RawClient::ReadExactly(std::size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) throw std::runtime_error("connection closed before the expected bytes");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Bytes that arrive meanwhile are kept in buf_ for later reads. A time-out, thrown by Fill, means
// the peer is still there.
bool RawClient::PeerClosed() {
  try {
    while (Fill()) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Asks the kernel for the TCP state and returns at once: a FIN from the peer moves it out of
// ESTABLISHED even while unread data waits.
bool RawClient::HungUp() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

Response RoundTrip(int port, std::string_view request) {
  RawClient c(port);
  c.Send(request);
  // A HEAD response may state a length without sending a body, so the reader has to be told.
  return c.ReadResponse(request.substr(0, 5) == "HEAD ");
}

std::string WsUpgrade(std::string_view target, std::string_view agent) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "User-Agent: " +
         std::string(agent) + "\r\n\r\n";
}

std::string WsTextFrame(std::string_view payload) {
  std::string frame = "\x81";
  const std::uint64_t n = payload.size();
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce 2 or 8 length bytes,
  // highest first. A payload of 300 gives 0xFE 0x01 0x2C, the top bit marking the mask.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift & 0xFF);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

std::string ReadWsFrame(RawClient& client) {
  const std::string head = client.ReadExactly(2);
  // The first byte is not examined, so a control frame's payload is returned like a text one's.
  // Length bytes 0x01 0x2C add up to 1 * 256 + 44 = 300.
  std::uint64_t n = static_cast<unsigned char>(head[1]) & 0x7F;
  if (n >= 126) {
    const std::string ext = client.ReadExactly(n == 126 ? 2 : 8);
    n = 0;
    for (const char c : ext) n = n << 8 | static_cast<unsigned char>(c);
  }
  return client.ReadExactly(n);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose, and getsockname tells which port it took.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace support::http
