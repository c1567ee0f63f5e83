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

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ipnet.h"

namespace platform::http {
class Request;
}

namespace tiller {

using platform::net::IpAddr;
using platform::net::IpNet;
using platform::net::SplitHost;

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

}  // namespace tiller
