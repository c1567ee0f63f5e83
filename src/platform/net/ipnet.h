// IPv4 and IPv6 addresses and networks as plain values, and the host part of a peer
// address. An IPv4 address written in IPv6 form (::ffff:a.b.c.d) is the IPv4 address
// everywhere here. IPv4 networks hold only IPv4 addresses and IPv6 networks only IPv6
// addresses. Values are immutable once made and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// An IPv4 or IPv6 address.
class IpAddr {
 public:
  // Parses dotted IPv4 or textual IPv6 (no zone, no brackets, no port); a v4-mapped IPv6
  // address gives its IPv4 address. nullopt when text is not an address.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool IsV4() const { return v4_; }
  bool IsLoopback() const;
  // The bytes: 4 for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return v4_ ? 4 : 16; }
  std::string String() const;
  bool operator==(const IpAddr& o) const = default;

 private:
  friend class IpNet;
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

// A network: an address with its host bits cleared and a prefix length.
class IpNet {
 public:
  // Parses "address/prefix" ("10.0.0.0/8", "fd00::/8"). Host bits are cleared. A v4-mapped
  // IPv6 network of prefix 96 or longer is the IPv4 network of prefix - 96. nullopt when
  // text is not such a network (prefix out of range, leading zeros or sign in the prefix).
  static std::optional<IpNet> Parse(std::string_view text);
  // The network of exactly one address.
  static IpNet Host(const IpAddr& ip);

  bool Contains(const IpAddr& ip) const;
  const IpAddr& Addr() const { return addr_; }
  int Prefix() const { return prefix_; }
  std::string String() const;  // "10.0.0.0/8"
  bool operator==(const IpNet& o) const = default;

 private:
  IpAddr addr_;
  int prefix_ = 0;
};

// Splits "host:port" or "[host]:port" as a peer address is written; nullopt when it cannot.
std::optional<std::string_view> SplitHost(std::string_view hostport);

}  // namespace platform::net
