/*
 * Serves a directory tree over HTTP, with conditional requests, single byte ranges and directory
 * listings. FileServer strips its prefix, resolves the rest through ResolveInStore and looks at
 * what the path names: a directory leads to a redirect, its index file or Listing, and other
 * entries go to SendFile. SendFile settles the status and headers first, using ParseHttpDate and
 * ParseRange, and then copies the chosen span from the descriptor. That order matters because
 * headers must be complete before WriteHeader. The helpers keep no state between requests; each
 * descriptor belongs to the handler call that opened it.
 */
#include "ferry/fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "ferry/download.h"
#include "platform/http/util.h"
#include "base/text/ascii.h"

namespace ferry {
namespace fs = std::filesystem;
using platform::http::HtmlEscape;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Percent-escapes everything but unreserved characters, so that a name is one relative link.
std::string PathEscape(std::string_view s) {
  // Works byte by byte, so a UTF-8 name is escaped one byte at a time, and a slash inside the name
  // becomes "%2F". Example: "a b" becomes "a%20b".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Drops the nanoseconds because HTTP dates carry whole seconds. With them kept, a file changed at
// 10.5 s would look newer than the "10 s" the client got as Last-Modified, and the 304 would not
// be sent.
std::chrono::system_clock::time_point MTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

void Listing(ResponseWriter& w, const Request& r, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be read is listed as a plain file
    // and does not end the loop through ec.
    std::error_code e;
    names.push_back(it->path().filename().string() + (it->is_directory(e) ? "/" : ""));
  }
  // The directory iterator gives no particular order; sorting makes the listing stable.
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& n : names) {
    const bool sub = n.back() == '/';
    // The slash marking a directory is taken off before escaping and put back after it, as
    // PathEscape would turn it into "%2F" and break the link.
    const std::string bare = sub ? n.substr(0, n.size() - 1) : n;
    body += "<a href=\"" + PathEscape(bare) + (sub ? "/" : "") + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  // Taken from the body even for HEAD, which announces the length and sends no content.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(body);
}

// Borrows fd and leaves closing it to the caller. The size and date come from st, so st must
// describe the file behind fd.
void SendFile(ResponseWriter& w, const Request& r, const std::string& path, int fd,
              const struct stat& st) {
  const std::int64_t size = st.st_size;
  const std::string modified = platform::http::HttpDate(MTime(st));
  auto& h = w.Headers();
  h.Set("Last-Modified", modified);
  const bool get = r.method == "GET" || r.method == "HEAD";
  if (get) {
    // An unparsable or missing date gives no value, and the file is then sent as usual. Equal
    // times count as unmodified, so a client that returns our own Last-Modified gets the 304.
    if (const auto since = ParseHttpDate(r.header.Get("If-Modified-Since"));
        since && MTime(st) <= *since) {
      w.WriteHeader(304);
      return;
    }
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", MediaTypeOf(path));
  h.Set("Accept-Ranges", "bytes");
  std::int64_t first = 0;
  std::int64_t count = size;
  int status = 200;
  const std::string range = r.header.Get("Range");
  const std::string if_range = r.header.Get("If-Range");
  // If-Range has to equal the Last-Modified text exactly. When it differs, the file may have
  // changed since the client got its first part, so the whole file is sent with 200 instead of a
  // piece that would not fit.
  if (get && !range.empty() && (if_range.empty() || if_range == modified)) {
    bool several = false;
    const auto br = ParseRange(range, size, &several);
    // ParseRange has three outcomes here: a range gives 206, several ranges fall through to the
    // whole file with 200, and neither gives 416 with the real size.
    if (!br && !several) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      platform::http::Error(w, "invalid range", 416);
      return;
    }
    if (br) {
      first = br->first;
      // Both ends are inclusive, hence the 1: "bytes=0-99" of a 1000-byte file gives count 100 and
      // "bytes 0-99/1000".
      count = br->last - br->first + 1;
      status = 206;
      h.Set("Content-Range", "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) +
                                 "/" + std::to_string(size));
    }
  }
  h.Set("Content-Length", std::to_string(count));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  std::vector<char> buf(256 * 1024);
  std::int64_t off = first;
  // Never reads past the announced length, even if the file grows meanwhile. If it shrinks, pread
  // returns 0 and the loop ends early instead of spinning.
  while (count > 0) {
    const ssize_t n = ::pread(
        fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(count, buf.size())), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the response ends short
    w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    off += n;
    count -= n;
  }
}

// Closes the descriptor when the scope ends, also when a write throws; a failed open leaves -1,
// which is skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string MediaTypeOf(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".mp4", "video/mp4"},
      {".wasm", "application/wasm"},
  };
  // Looks at the last path element alone, so the dot in "v1.2/readme" is not taken for an
  // extension. Only the last extension counts and case is ignored: "a.tar.GZ" is
  // "application/gzip".
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = platform::text::AsciiLower(base.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
    return std::nullopt;
  // Reads exactly n digits at a fixed position; the length test above keeps every index in bounds.
  // Signs and spaces are refused.
  auto num = [&](std::size_t at, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  std::tm tm{};
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (text.substr(8, 3) == kMonths[m]) month = m;
  // The weekday is not compared with the date, so a wrong day name does not matter.
  if (month < 0 || !num(5, 2, &tm.tm_mday) || !num(12, 4, &tm.tm_year) ||
      !num(17, 2, &tm.tm_hour) || !num(20, 2, &tm.tm_min) || !num(23, 2, &tm.tm_sec) ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  tm.tm_mon = month;
  // tm_year counts from 1900, so 1994 becomes 94.
  tm.tm_year -= 1900;
  // timegm reads the fields as UTC, whatever the server's time zone is; mktime would shift the
  // result by the local offset.
  const time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<ByteRange> ParseRange(std::string_view header, std::int64_t size, bool* several) {
  *several = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view want = header.substr(6);
  if (want.find(',') != std::string_view::npos) {
    *several = true;
    return std::nullopt;
  }
  while (!want.empty() && want.front() == ' ') want.remove_prefix(1);
  while (!want.empty() && want.back() == ' ') want.remove_suffix(1);
  const auto dash = want.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto parse = [](std::string_view s, std::int64_t* out) {
    // Eighteen digits always fit into 64 signed bits, so the multiplication below cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    std::int64_t v = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  const std::string_view a = want.substr(0, dash), b = want.substr(dash + 1);
  ByteRange r;
  // The suffix form counts from the end: "-300" of 1000 bytes gives 700 to 999, and "-5000" is cut
  // to the whole file. An empty file has no last byte and yields none.
  if (a.empty()) {
    std::int64_t suffix = 0;
    if (!parse(b, &suffix) || suffix == 0 || size == 0) return std::nullopt;
    r.first = std::max<std::int64_t>(0, size - suffix);
    r.last = size - 1;
    return r;
  }
  // Also refuses each start on an empty file, since 0 >= 0, so the size - 1 below is never
  // negative.
  if (!parse(a, &r.first) || r.first >= size) return std::nullopt;
  if (b.empty()) {
    r.last = size - 1;
  } else {
    if (!parse(b, &r.last) || r.last < r.first) return std::nullopt;
    // An end past the file is cut, not refused: "900-2000" of 1000 bytes gives 900 to 999.
    r.last = std::min(r.last, size - 1);
  }
  return r;
}

platform::http::Handler FileServer(std::string store, std::string prefix) {
  return [store = std::move(store), prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
    std::string_view raw = r.target;
    if (!raw.starts_with("/")) {  // absolute form: skip scheme and authority
      const auto scheme = raw.find("://");
      const auto slash = raw.find('/', scheme == raw.npos ? 0 : scheme + 3);
      raw = slash == raw.npos ? std::string_view("/") : raw.substr(slash);
    }
    raw = raw.substr(0, raw.find('?'));
    // Both forms must carry the prefix as written: "/%64l/a" decodes to "/dl/a" but is answered
    // 404 under "/dl/", because its raw form differs.
    if (!r.path.starts_with(prefix) || !raw.starts_with(prefix)) {
      platform::http::NotFound(w);
      return;
    }
    const std::string name = r.path.substr(prefix.size());
    const auto path = ResolveInStore(store, name);
    struct stat st;
    if (!path || ::stat(path->c_str(), &st) != 0) {
      platform::http::NotFound(w);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!r.path.ends_with("/")) {  // relative links need the trailing slash
        const auto slash = r.path.rfind('/');
        // Without the slash, the link "a.txt" in the listing of "/dl/docs" would lead to
        // "/dl/a.txt". The name is escaped again because r.path is decoded.
        platform::http::Redirect(w, r, PathEscape(r.path.substr(slash + 1)) + "/", 301);
        return;
      }
      const std::string index = *path + "/index.html";
      struct stat ist;
      // The index must be a regular file; a directory named "index.html" leads to the listing.
      if (::stat(index.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
        Listing(w, r, *path);
        return;
      }
      FdCloser f{::open(index.c_str(), O_RDONLY | O_CLOEXEC)};
      if (f.fd < 0) {
        platform::http::NotFound(w);
        return;
      }
      SendFile(w, r, index, f.fd, ist);
      return;
    }
    FdCloser f{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
      platform::http::NotFound(w);
      return;
    }
    SendFile(w, r, *path, f.fd, st);
  };
}

}  // namespace ferry
