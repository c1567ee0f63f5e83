/*
 * Performs one HTTP exchange through libcurl. Do picks the handle: normally the one the thread
 * keeps, but a fresh one when ServerNameOverride rewrote the URL or the kept one is in the middle
 * of an exchange. Perform sets the options, runs the transfer and turns its outcome into an error
 * or a status, while OnHeader and OnBody fill the caller's Response through a Sink. The kept
 * handle is reset before each use, which clears the options of the last request but leaves its
 * open connections.
 */
#include "platform/http_client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace platform::http_client {
namespace {

// One deleter for four libcurl types: the pointer type selects the matching release function.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using Handle = std::unique_ptr<CURL, CurlFree>;
using Slist = std::unique_ptr<curl_slist, CurlFree>;
using Url = std::unique_ptr<CURLU, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

Handle NewHandle() {
  static std::once_flag once;
  // Global setup must come before the first handle; threads that arrive together wait here until
  // it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Handle(curl_easy_init());
}

// The calling thread's handle; its connection cache is what makes reuse work.
struct ThreadHandle {
  Handle handle;
  bool busy = false;
};
thread_local ThreadHandle tls_handle;

// A missing header and one with an empty value both give "", so callers cannot tell them apart.
std::string FindHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Sink {
  Response* out;
  std::string reason;
  bool too_large = false;
};

// Returning less than len makes libcurl abort the transfer with a write error; too_large lets
// Perform report the real cause. The check comes before the append, so the body never grows past
// kMaxBody, and one of exactly that size is accepted.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (sink->out->body.size() + len > kMaxBody) {
    sink->too_large = true;
    return 0;
  }
  sink->out->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  const std::string_view line = Trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {  // a new response (an interim one, or the final one)
    // Headers of an interim answer such as 100 Continue are dropped here, so only those of the
    // last response remain.
    sink->out->headers.clear();
    sink->reason.clear();
    const auto sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the reason is the text from 13
    // on. Without a second space it stays empty.
    const auto sp2 = sp == line.npos ? line.npos : line.find(' ', sp + 1);
    if (sp2 != line.npos) sink->reason = Trim(line.substr(sp2 + 1));
    return len;
  }
  const auto colon = line.find(':');
  // The blank line that ends the head has no colon and is skipped here.
  if (colon != line.npos && colon > 0)
    sink->out->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  return len;
}

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  // URLs write an IPv6 address in brackets, which inet_pton does not accept.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The host of a Host field without its port.
std::string HostName(std::string_view host) {
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    return std::string(host.substr(0, end == host.npos ? host.size() : end + 1));
  }
  // A single colon starts a port: "db.local:8443" gives "db.local". Two or more mean an IPv6
  // address without brackets, which is kept whole.
  const auto colon = host.find(':');
  if (colon != host.npos && host.find(':', colon + 1) == host.npos)
    return std::string(host.substr(0, colon));
  return std::string(host);
}

// A part the URL does not have is an error to libcurl and gives nullopt here; ServerNameOverride
// relies on that to see that no port was written.
std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  const CurlText text(raw);
  return std::string(raw);
}

// When the URL is https to an IP literal without a port and the Host field names another
// host: the URL rewritten to that name and the connect-to rule that keeps the address.
struct Redirected {
  std::string url;
  std::string connect_to;
};
std::optional<Redirected> ServerNameOverride(const Request& req) {
  if (req.host.empty()) return std::nullopt;
  const Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  const auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || !IsIpLiteral(*host)) return std::nullopt;
  if (UrlPart(u.get(), CURLUPART_PORT)) return std::nullopt;
  const std::string name = HostName(req.host);
  if (name.empty() || name == *host) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto url = UrlPart(u.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  // The rule reads host:port:connect-host:connect-port. The empty first two match any host and
  // port, and the empty last one keeps the port.
  return Redirected{*url, "::" + *host + ":"};
}

// The URL is named without its query: tokens and keys travel there, and failure texts end up
// in logs and replies.
gavel::Error Fail(const Request& req, std::string_view detail) {
  const std::string_view url = std::string_view(req.url).substr(0, req.url.find('?'));
  return gavel::Error(req.method + " \"" + std::string(url) + "\": " + std::string(detail));
}

gavel::Error Perform(CURL* h, const Request& req, const std::optional<Redirected>& redirect,
                     Response& out) {
  // Cleared first, so that an early failure does not leave an older response in out.
  out = Response{};
  Sink sink{&out, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  long timeout_ms = 0;
  if (req.deadline) {
    // Rounded up, so 0.4 ms left becomes 1. libcurl takes 0 as no limit, which is why a spent
    // deadline must return before the option is set.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*req.deadline - Clock::now()).count();
    if (left <= 0) return Fail(req, "deadline exceeded");
    timeout_ms = static_cast<long>(left);
  }

  Slist headers;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      // The returned head normally is the list already held, so it is released first; a plain
      // reset would free the list just extended.
      headers.release();
      headers.reset(next);
    }
  };
  add("Accept:");  // curl's defaults that the peer did not ask for
  add("Expect:");
  if (!req.host.empty()) add("Host: " + req.host);
  // libcurl reads "Name:" as an order to leave the header out; "Name;" sends it with an empty
  // value.
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);

  curl_easy_setopt(h, CURLOPT_URL, redirect ? redirect->url.c_str() : req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  Slist connect_to;
  if (redirect) {
    connect_to.reset(curl_slist_append(nullptr, redirect->connect_to.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // These methods set the post fields even for an empty body, so that a length of 0 is
    // announced. A GET with a body also comes here and gets its method name back through
    // CURLOPT_CUSTOMREQUEST.
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl does not copy these bytes, so req.body must stay unchanged until the transfer
      // ends. The explicit size lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives these locals.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  if (rc != CURLE_OK) {
    out = Response{};
    // Without a deadline, a time-out of libcurl's own falls through to its own text below.
    if (rc == CURLE_OPERATION_TIMEDOUT && req.deadline) return Fail(req, "deadline exceeded");
    if (sink.too_large) return Fail(req, "response body too large");
    return Fail(req, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.status_text = std::to_string(status);
  if (!sink.reason.empty()) out.status_text += " " + sink.reason;
  return {};
}

}  // namespace

std::string Request::Header(std::string_view name) const { return FindHeader(headers, name); }
std::string Response::Header(std::string_view name) const { return FindHeader(headers, name); }

gavel::Error Do(const Request& req, Response& out) {
  const auto redirect = ServerNameOverride(req);
  ThreadHandle& mine = tls_handle;
  // Verified against another name, or re-entered from inside an exchange on this thread: a
  // handle of its own for this call.
  if (redirect || mine.busy) {
    // Destroyed on return together with its connection, so nothing verified under another name is
    // reused by later calls.
    const Handle one = NewHandle();
    if (!one) return Fail(req, "cannot create a transfer handle");
    return Perform(one.get(), req, redirect, out);
  }
  if (!mine.handle) mine.handle = NewHandle();
  if (!mine.handle) return Fail(req, "cannot create a transfer handle");
  mine.busy = true;
  curl_easy_reset(mine.handle.get());
  const gavel::Error err = Perform(mine.handle.get(), req, redirect, out);
  mine.busy = false;
  return err;
}

}  // namespace platform::http_client
