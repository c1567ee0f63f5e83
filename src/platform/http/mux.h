// Request multiplexer: maps URL path patterns to handlers, in the way a Go-built peer of this
// system expects its server to route.
//
// Patterns:
//   "/api/x"        exact path
//   "/dl/"          the whole subtree below it; the longest matching subtree wins, and a
//                   request for "/dl" (with no exact pattern of its own) is redirected to
//                   "/dl/" with 301
//   "/n/{id}"       a named segment: matches one non-empty segment, its value goes to
//                   Request::path_values["id"]
//   "/f/{rest...}"  a named rest (last segment only): the remainder of the path, maybe empty
//   "/a/{$}"        exactly "/a/" (not its subtree)
// An exact path beats a pattern with named segments, which beats a subtree; between named
// patterns the one with a literal segment earlier wins. A request path that is not clean
// ("//", ".", "..") is redirected with 301 to its clean form; no pattern matching gives
// "404 page not found".
//
// Thread-safety: Handle is for start-up and must not run concurrently with anything else;
// after that, ServeHTTP and Match may be called from any number of threads without locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers handler for pattern. Throws std::logic_error for an invalid pattern
  // ("http: invalid pattern ...") and for a pattern already registered, or one that
  // matches exactly the same paths ("http: multiple registrations for /x").
  void Handle(std::string_view pattern, Handler handler);

  // Routes the request (see above); fills r.path_values.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The handler for r.path and the pattern it was registered with, or null when none
  // matches (no redirects are considered). Fills r.path_values on success.
  const Handler* Match(Request& r, std::string* pattern = nullptr) const;

  // The registered patterns, in registration order.
  std::vector<std::string> Patterns() const;

  // A handler that serves through this multiplexer (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Entry;
  struct Found;
  bool Find(std::string_view path, Found* found) const;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, const Entry*, StringHash, std::equal_to<>>;

  std::vector<std::unique_ptr<Entry>> entries_;
  Table exact_;                                           // literal exact patterns
  Table prefix_;                                          // literal subtree patterns
  std::vector<const Entry*> named_;                       // patterns with named segments
  std::unordered_map<std::string, const Entry*> shapes_;  // for duplicate detection
};

// The process-wide multiplexer the framework mounts its endpoints on (created on first use).
Mux& DefaultMux();

// Go's path cleaning for request paths: "/a//b/./c/.." -> "/a/b/", keeping a trailing slash.
std::string CleanPath(std::string_view p);

// Percent-escapes a decoded path for a Location header.
std::string EscapePath(std::string_view p);

}  // namespace platform::http
