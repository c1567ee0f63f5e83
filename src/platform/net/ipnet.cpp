/*
 * Parses IP addresses and networks from text, tests membership and cuts the host out of a
 * host:port text. Addresses are held as bytes in network order, with IPv4 in the first four.
 * IpAddr::Parse turns an IPv4-mapped IPv6 address into plain IPv4, so both spellings compare
 * alike. IpNet::Parse clears the host bits, which Contains relies on when it compares.
 */
#include "platform/net/ipnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace platform::net {

namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b.begin());
}

// Clears the bits of b after the first prefix bits.
void Mask(std::uint8_t* b, std::size_t len, int prefix) {
  for (std::size_t i = 0; i < len; ++i) {
    // How many bits the prefix still covers from byte i on. For prefix 20, bytes 0 and 1 stay,
    // byte 2 is masked with 0xf0 and byte 3 becomes 0.
    const int keep = prefix - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
}

}  // namespace

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;  // longest IPv6 text is 45
  const std::string s(text);
  IpAddr ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
  if (IsV4Mapped(ip.bytes_)) {
    std::copy_n(ip.bytes_.begin() + 12, 4, ip.bytes_.begin());
    // Contains compares all 16 bytes, so what the IPv6 form left behind must be zero.
    std::fill(ip.bytes_.begin() + 4, ip.bytes_.end(), 0);
    return ip;
  }
  ip.v4_ = false;
  return ip;
}

bool IpAddr::IsLoopback() const {
  if (v4_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpNet> IpNet::Parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  // Decimal digits only, no leading zero: "08" or "+8" are not prefixes.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int prefix = 0;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;

  const std::string a(addr);
  IpNet net;
  if (a.find(':') == std::string::npos) {
    if (prefix > 32 || inet_pton(AF_INET, a.c_str(), net.addr_.bytes_.data()) != 1)
      return std::nullopt;
  } else {
    if (prefix > 128 || inet_pton(AF_INET6, a.c_str(), net.addr_.bytes_.data()) != 1)
      return std::nullopt;
    if (IsV4Mapped(net.addr_.bytes_) && prefix >= 96) {
      std::copy_n(net.addr_.bytes_.begin() + 12, 4, net.addr_.bytes_.begin());
      std::fill(net.addr_.bytes_.begin() + 4, net.addr_.bytes_.end(), 0);
      prefix -= 96;
    } else {
      net.addr_.v4_ = false;
    }
  }
  net.prefix_ = prefix;
  Mask(net.addr_.bytes_.data(), net.addr_.size(), prefix);
  return net;
}

IpNet IpNet::Host(const IpAddr& ip) {
  IpNet net;
  net.addr_ = ip;
  net.prefix_ = ip.IsV4() ? 32 : 128;
  return net;
}

bool IpNet::Contains(const IpAddr& ip) const {
  // An IPv4 address is in no IPv6 network, not even ::/0.
  if (ip.IsV4() != addr_.IsV4()) return false;
  std::array<std::uint8_t, 16> b = ip.bytes_;
  Mask(b.data(), ip.size(), prefix_);
  return b == addr_.bytes_;
}

std::string IpNet::String() const { return addr_.String() + "/" + std::to_string(prefix_); }

// The result is a view into hostport and lives no longer than its text. The host may be empty, as
// in ":80", and the port is not checked to be a number.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = hostport.substr(close + 1);
    if (!after.starts_with(':') || after.find_first_of("[]:", 1) != std::string_view::npos)
      return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // no port
  const std::string_view host = hostport.substr(0, colon);
  // An IPv6 host needs brackets: in "::1:80" the last colon could belong to the address.
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace platform::net
