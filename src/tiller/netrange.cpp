/*
 * Admits a request by testing addresses against loopback and a list of networks. IsTrustedRequest
 * parses the peer and, on demand, the forwarded addresses, and sends each through Passes, which
 * turns to Contains for anything but loopback.
 */
#include "tiller/netrange.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/http/request.h"

namespace tiller {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

}  // namespace

NetRange::NetRange(std::vector<IpNet> networks) : rng_(std::move(networks)) {}
NetRange::NetRange(Provider provider) : get_(std::move(provider)) {}

bool NetRange::Contains(const IpAddr& ip) const {
  // Concurrent first callers wait here until rng_ is filled, which lets the loop below read it
  // without a lock. A range built from a list has no provider and keeps its networks.
  std::call_once(init_, [this] {
    if (get_) rng_ = get_();
  });
  for (const IpNet& n : rng_)
    if (n.Contains(ip)) return true;
  return false;
}

// Loopback is tested first, so a loopback address does not trigger the provider.
bool NetRange::Passes(const IpAddr& ip) const { return ip.IsLoopback() || Contains(ip); }

bool NetRange::IsTrustedRequest(const platform::http::Request& r, bool xff) const {
  const auto host = SplitHost(r.remote_addr);
  if (!host) return false;
  const auto peer = IpAddr::Parse(*host);
  if (!peer || !Passes(*peer)) return false;
  if (!xff) return true;

  // Repeated header lines form one list in order. Without the header the list is empty and the
  // peer alone decides.
  const std::vector<std::string> lines = r.header.Values("X-Forwarded-For");
  std::vector<std::string_view> items;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    // The item is stored before the comma test, so the last one is kept too. A trailing comma
    // yields an empty item, which is no address and refuses the request.
    while (true) {
      const auto comma = rest.find(',');
      items.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Each item was added by the proxy after it; a proxy is trusted only while every one
  // nearer to us is.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto ip = IpAddr::Parse(*it);
    if (!ip || !Passes(*ip)) return false;
  }
  return true;
}

std::shared_ptr<const NetRange> NewNetRange(std::vector<IpNet> networks) {
  return std::make_shared<const NetRange>(std::move(networks));
}

std::shared_ptr<const NetRange> NetRangeFunc(NetRange::Provider provider) {
  return std::make_shared<const NetRange>(std::move(provider));
}

}  // namespace tiller
