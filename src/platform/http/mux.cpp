/*
 * Routes request paths to handlers by pattern. Handle splits a pattern into segments, refuses one
 * whose shape is taken, and files the entry in exact_, prefix_ or, when it has wildcards, named_.
 * Find looks for a full literal match, then for the longest literal subtree, and then lets the
 * wildcard entries compete with that through Better. ServeHTTP wraps Find with path cleaning,
 * redirects and the not-found answer, while Match does the lookup alone. Neither registration nor
 * lookup takes a lock here, so patterns should be in place before requests are served.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "platform/http/util.h"

namespace platform::http {

namespace {

// The numeric order matters: Better compares kinds with "<", so a literal ranks before a named
// segment.
enum class Kind { kLiteral = 0, kNamed = 1, kRest = 2 };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the name
};

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  // Drops the leading slash, so p must not be empty; Handle and Find check for the slash before
  // they call.
  p.remove_prefix(1);
  while (true) {
    const auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool NeedsCleaning(std::string_view p) {
  if (p.empty() || p.front() != '/') return true;
  std::size_t i = 1;
  // The bound includes p.size() so that the empty segment after a trailing slash is looked at too.
  // That one is allowed, while an empty segment with a slash behind it is a double slash.
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == "..") return true;
    if (seg.empty() && slash != std::string_view::npos) return true;  // "//"
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

}  // namespace

struct Mux::Entry {
  std::string pattern;
  std::vector<Segment> segs;  // without the empty segment of a trailing slash
  bool subtree = false;       // ends in "/" (or in a rest segment)
  Handler handler;
};

struct Mux::Found {
  const Entry* entry = nullptr;
  // ServeHTTP looks for a redirect to the path with a slash added when this is false.
  bool exact = false;  // matched in full, not as a subtree with a remainder
  std::map<std::string, std::string> values;
};

// "/a/./b/../c/" becomes "/a/c/", and "a/b" gets its leading slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  if (!NeedsCleaning(p)) return std::string(p);
  std::vector<std::string_view> stack;
  std::string_view rest = p;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to go up from, so "/../a" becomes "/a".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (const auto& s : stack) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // The trailing slash stays when the original had one.
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    // The unsigned value keeps the isalnum call and the table index valid for bytes from 0x80 up.
    // Escaping works per byte: a blank becomes "%20", and "?" becomes "%3F" so that it cannot
    // start a query.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Mux::Mux() = default;
Mux::~Mux() = default;

void Mux::Handle(std::string_view pattern, Handler handler) {
  const std::string pat(pattern);
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("http: invalid pattern \"" + pat + "\"");
  }
  if (!handler) throw std::logic_error("http: nil handler for " + pat);
  auto entry = std::make_unique<Entry>();
  entry->pattern = pat;
  entry->handler = std::move(handler);

  std::vector<std::string_view> parts = SplitPath(pattern);
  bool named = false;
  std::string shape;  // the pattern with names erased: equal shapes match the same paths
  bool exact_slash = false;
  if (parts.back() == "{$}") {
    // "/a/{$}": exactly "/a/".
    parts.pop_back();
    parts.push_back("");
    exact_slash = true;
  }
  // A plain trailing slash makes a subtree: "/a/" leaves the one segment "a", and "/" leaves none
  // and so covers every path that starts with a slash.
  if (!exact_slash && parts.back().empty()) {
    entry->subtree = true;
    parts.pop_back();
  }
  if (exact_slash) parts.pop_back();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    Segment s{Kind::kLiteral, std::string(seg)};
    if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
      // "{}" is too short and fails here; "{...}" passes but fails below, as its name is empty.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') {
        throw std::logic_error("http: invalid pattern \"" + pat + "\": bad wildcard segment");
      }
      std::string_view name = seg.substr(1, seg.size() - 2);
      s.kind = Kind::kNamed;
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        s.kind = Kind::kRest;
        if (i + 1 != parts.size() || entry->subtree || exact_slash) {
          throw std::logic_error("http: invalid pattern \"" + pat +
                                 "\": {...} wildcard not at end");
        }
      }
      if (!ValidName(name)) {
        throw std::logic_error("http: invalid pattern \"" + pat + "\": bad wildcard name");
      }
      // Values are stored by name, so a repeated name would overwrite the earlier value.
      for (const auto& prev : entry->segs) {
        if (prev.kind != Kind::kLiteral && prev.text == name) {
          throw std::logic_error("http: invalid pattern \"" + pat + "\": duplicate wildcard " +
                                 std::string(name));
        }
      }
      s.text = std::string(name);
      named = true;
    }
    shape += '/';
    // "/u/{id}" and "/u/{name}" both give "/u/{}" and so collide below. Literal segments hold no
    // braces and cannot be mistaken for these marks.
    shape += s.kind == Kind::kLiteral ? s.text : (s.kind == Kind::kNamed ? "{}" : "{...}");
    entry->segs.push_back(std::move(s));
  }
  if (entry->subtree || exact_slash) shape += '/';
  if (entry->subtree) shape += "*";
  if (!entry->segs.empty() && entry->segs.back().kind == Kind::kRest) entry->subtree = true;

  // Everything that can be refused is refused before the tables change, so a rejected pattern
  // leaves the mux as it was.
  if (auto it = shapes_.find(shape); it != shapes_.end()) {
    if (it->second->pattern == pat) {
      throw std::logic_error("http: multiple registrations for " + pat);
    }
    throw std::logic_error("http: pattern \"" + pat + "\" conflicts with pattern \"" +
                           it->second->pattern + "\"");
  }
  // The tables keep this raw pointer, which stays valid because moving the unique_ptr into
  // entries_ does not move the Entry itself.
  const Entry* e = entry.get();
  shapes_.emplace(shape, e);
  if (named) {
    named_.push_back(e);
  } else {
    // The key is rebuilt from the segments: "/a/" lands in prefix_ and "/a/{$}" in exact_, both
    // under "/a/".
    std::string literal;
    for (const auto& s : e->segs) literal += "/" + s.text;
    if (e->subtree || exact_slash) literal += "/";
    if (literal.empty()) literal = "/";
    (e->subtree ? prefix_ : exact_)[literal] = e;
  }
  entries_.push_back(std::move(entry));
}

namespace {

// The number of segments before a rest segment, which must each match one path element.
std::size_t FixedCount(const std::vector<Segment>& segs) {
  return !segs.empty() && segs.back().kind == Kind::kRest ? segs.size() - 1 : segs.size();
}

}  // namespace

// Whether a (matching the same path as b) is the more specific: a full match beats a
// subtree; between subtrees more fixed segments win; then a literal segment earlier wins.
static bool Better(const std::vector<Segment>& a, bool a_sub, const std::vector<Segment>& b,
                   bool b_sub) {
  if (a_sub != b_sub) return !a_sub;
  const std::size_t na = FixedCount(a);
  const std::size_t nb = FixedCount(b);
  if (a_sub && na != nb) return na > nb;
  const std::size_t n = std::min(na, nb);
  for (std::size_t i = 0; i < n; ++i) {
    // For "/a/b", "/a/{x}" beats "/{y}/b" because its first segment is the literal one.
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
  }
  // A full tie gives false, so the entry found earlier stays.
  return na > nb;
}

bool Mux::Find(std::string_view path, Found* found) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    found->entry = it->second;
    found->exact = true;
    return true;
  }
  // Longest literal subtree.
  if (!prefix_.empty()) {
    // k is the length of the prefix tried: for "/a/b/c" the lookups are "/a/b/", "/a/" and "/", so
    // the first hit is the longest.
    for (std::size_t k = path.size(); k > 0; --k) {
      if (path[k - 1] != '/') continue;
      if (auto it = prefix_.find(path.substr(0, k)); it != prefix_.end()) {
        found->entry = it->second;
        found->exact = k == path.size();
        break;
      }
    }
  }
  // A path without a leading slash cannot be split, so the literal result stands.
  if (named_.empty() || path.empty() || path.front() != '/') return found->entry != nullptr;

  const std::vector<std::string_view> parts = SplitPath(path);
  std::map<std::string, std::string> values;
  for (const Entry* e : named_) {
    // A candidate that fails halfway may have left values behind.
    values.clear();
    const auto& segs = e->segs;
    const bool rest = !segs.empty() && segs.back().kind == Kind::kRest;
    const std::size_t fixed = FixedCount(segs);
    bool ok;
    bool exact;
    if (rest) {
      // "/f/{r...}": the fixed segments, a slash, and any remainder.
      ok = parts.size() > fixed;
      exact = ok && parts.size() == fixed + 1 && parts.back().empty();
    } else if (e->subtree) {
      // "/a/{x}/": the fixed segments, then anything.
      ok = parts.size() > fixed;
      exact = ok && parts.size() == fixed + 1 && parts.back().empty();
    } else {
      ok = parts.size() == fixed;
      exact = true;
    }
    for (std::size_t i = 0; ok && i < fixed; ++i) {
      const Segment& s = segs[i];
      if (s.kind == Kind::kLiteral) {
        ok = parts[i] == s.text;
      } else {
        // A named segment does not match an empty element: "/a/" splits into "a" and "", so
        // "/a/{x}" does not take it.
        ok = !parts[i].empty();
        if (ok) values[s.text] = std::string(parts[i]);
      }
    }
    if (!ok) continue;
    if (rest) {
      // Sums the leading slash and each fixed element with its slash: for "/f/{r...}" and "/f/x/y"
      // off is 3 and the value is "x/y", inner slashes included.
      std::size_t off = 1;
      for (std::size_t i = 0; i < fixed; ++i) off += parts[i].size() + 1;
      values[segs.back().text] = std::string(path.substr(std::min(off, path.size())));
    }
    if (found->entry == nullptr ||
        Better(e->segs, e->subtree, found->entry->segs, found->entry->subtree)) {
      found->entry = e;
      found->exact = exact;
      found->values = values;
    }
  }
  return found->entry != nullptr;
}

// Neither cleans the path nor redirects. The returned pointer leads into the mux's own entry, so
// it must not outlive the mux.
const Handler* Mux::Match(Request& r, std::string* pattern) const {
  Found f;
  if (!Find(r.path, &f)) return nullptr;
  for (auto& [k, v] : f.values) r.path_values[k] = std::move(v);
  if (pattern) *pattern = f.entry->pattern;
  return &f.entry->handler;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.path == "*") {
    if (r.method == "OPTIONS") {
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(200);
      return;
    }
    w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // The target of CONNECT is an authority such as host and port, not a path to be cleaned.
  if (r.method != "CONNECT") {
    const std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string loc = EscapePath(clean);
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      Redirect(w, r, loc, 301);
      return;
    }
  }
  Found f;
  const bool hit = Find(r.path, &f);
  // With "/" and "/a/" registered, "/a" first hits "/" with a remainder. The second lookup finds
  // "/a/" in full, and the client is sent there. A pattern "/a/{$}" is no subtree and causes no
  // redirect.
  if ((!hit || !f.exact) && !r.path.ends_with('/')) {
    // "/a" naming the root of a registered subtree "/a/".
    Found g;
    const std::string slashed = r.path + "/";
    if (Find(slashed, &g) && g.exact && g.entry->subtree && (!hit || g.entry != f.entry)) {
      std::string loc = EscapePath(slashed);
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      Redirect(w, r, loc, 301);
      return;
    }
  }
  if (!hit) {
    NotFound(w);
    return;
  }
  // The values must be in the request before the handler runs, as it reads them from there.
  for (auto& [k, v] : f.values) r.path_values[k] = std::move(v);
  f.entry->handler(w, r);
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->pattern);
  return out;
}

Handler Mux::AsHandler() const {
  // The handler captures this mux by pointer, so the mux must outlive it; patterns added later are
  // seen too.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Mux& DefaultMux() {
  // Built on the first call, so it can be used from static initializers in other source files.
  static Mux mux;
  return mux;
}

}  // namespace platform::http
