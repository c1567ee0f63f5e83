// Access ranges: admission of a request by the address it comes from.
//
// An address passes a NetRange when it is loopback (127.0.0.0/8, ::1) or lies in one of the
// range's networks. An IPv4 address written in IPv6 form (::ffff:a.b.c.d) is the IPv4
// address everywhere here. IPv4 networks hold only IPv4 addresses and IPv6 networks only
// IPv6 addresses.
//
// A NetRange is safe for concurrent use. A range with a provider loads its networks once, at
// its first test (under a once-flag), and only reads them afterwards; a provider that raises
// leaves the range unloaded, so the next test tries again. Ranges are shared by the handlers
// that use them (NewNetRange and NetRangeFunc hand out shared pointers).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
class Request;
}

namespace tiller {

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

// The list of trusted networks a range admits beside loopback.
class NetRange {
 public:
  using Provider = std::function<std::vector<IpNet>()>;

  explicit NetRange(std::vector<IpNet> networks);
  explicit NetRange(Provider provider);
  NetRange(const NetRange&) = delete;
  NetRange& operator=(const NetRange&) = delete;

  // True when ip lies in one of the range's networks (loopback is not implied here). The
  // first call loads the provider's networks.
  bool Contains(const IpAddr& ip) const;
  // The address test of the request road: the connection's peer must be loopback or
  // contained; with xff, every X-Forwarded-For item, walked from the last (the one the
  // nearest proxy added) to the first, must pass as well. A peer or item that is not an
  // address refuses the request.
  bool IsTrustedRequest(const platform::http::Request& r, bool xff) const;
  // Loopback or contained.
  bool Passes(const IpAddr& ip) const;

 private:
  Provider get_;
  mutable std::vector<IpNet> rng_;  // written once under init_, read-only afterwards
  mutable std::once_flag init_;
};

// A range of the given networks.
std::shared_ptr<const NetRange> NewNetRange(std::vector<IpNet> networks);
// A range whose networks the provider gives at its first use.
std::shared_ptr<const NetRange> NetRangeFunc(NetRange::Provider provider);

// Splits "host:port" or "[host]:port" as a peer address is written; nullopt when it cannot.
std::optional<std::string_view> SplitHost(std::string_view hostport);

}  // namespace tiller
