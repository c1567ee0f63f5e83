/*
 * Decides from the Origin header whether a response carries the CORS headers that let a browser
 * show it to a page of another origin. SameOrigin and AllowAll each build a closure that tests the
 * origin and, on a match, calls Admit, which sets the headers and answers OPTIONS with 204. An
 * origin that is not admitted gets neither headers nor a status from here. The process-wide policy
 * sits behind a mutex and is handed out as a copy.
 */
#include "tiller/cors/cors.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/text/ascii.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tiller::cors {

namespace {

constexpr std::string_view kMethods = "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Echoes the origin because browsers refuse "*" on requests with credentials; Vary tells caches
// that the response depends on it. The status goes last, as the headers must be in place before it
// is sent.
void Admit(platform::http::ResponseWriter& w, const platform::http::Request& r,
           const std::string& origin, std::string_view allow_headers) {
  platform::http::Header& h = w.Headers();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", kMethods);
  h.Set("Access-Control-Allow-Headers", allow_headers);
  h.Set("Vary", "Origin");
  if (r.method == "OPTIONS") w.WriteHeader(204);
}

// The host of an Origin value, lower-cased, without port or IPv6 brackets; nullopt when the
// value is not a URL.
std::optional<std::string> OriginHost(std::string_view origin) {
  const auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return std::nullopt;
  return platform::text::AsciiLower(url->host_address());
}

std::mutex policy_mu;  // guards policy
Handler& Policy() {
  // A function-local static is built on first use, so a policy can be set even during another
  // file's static initialisation.
  static Handler policy;
  return policy;
}

}  // namespace

Handler SameOrigin(const std::vector<std::string>& domains) {
  auto allowed = std::make_shared<std::unordered_set<std::string>>();
  for (const std::string& d : domains) {
    std::string key = platform::text::AsciiLower(Trim(d));
    // An Origin without a host yields an empty host, which an empty key would match.
    if (!key.empty()) allowed->insert(std::move(key));
  }
  return [allowed](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    const std::string origin = r.header.Get("Origin");
    const auto host = OriginHost(origin);
    if (!host) return;
    // Every suffix that starts at a label boundary: a.b.c, b.c, c.
    std::string_view rest = *host;
    // With example.com allowed, shop.example.com is cut to example.com and matches, while
    // badexample.com is cut to com and does not.
    while (true) {
      if (allowed->contains(std::string(rest)))
        return Admit(w, r, origin, "Content-Type, Authorization");
      const auto dot = rest.find('.');
      if (dot == std::string_view::npos) return;
      rest.remove_prefix(dot + 1);
    }
  };
}

Handler AllowAll() {
  return [](platform::http::ResponseWriter& w, const platform::http::Request& r) {
    const std::string origin = r.header.Get("Origin");
    if (origin.empty()) return;
    Admit(w, r, origin, "Content-Type, Authorization, X-CSRF-Token");
  };
}

void SetGlobalPolicy(Handler handler) {
  std::lock_guard lock(policy_mu);
  Policy() = std::move(handler);
}

Handler GlobalPolicy() {
  std::lock_guard lock(policy_mu);
  return Policy();
}

bool PreflightAnswered(const platform::http::ResponseWriter& w, const platform::http::Request& r) {
  return r.method == "OPTIONS" && w.WroteHeader();
}

}  // namespace tiller::cors
