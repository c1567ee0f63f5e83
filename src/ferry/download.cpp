/*
 * Turns requested names into paths under a store directory, streams the named file as an
 * attachment, and removes old files from the store's top level. AttachmentHandler passes the
 * request path through ResolveInStore, checks the opened descriptor and then copies the file block
 * by block; the headers are set before the first block because they cannot change after it. The
 * path checks are lexical: Clean works on the text and does not consult the file system. The
 * periodic task calls SweepStore with the time of its clock, and the functions share no mutable
 * state.
 */
#include "ferry/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "platform/http/util.h"

namespace ferry {
namespace fs = std::filesystem;

namespace {

// Lexical clean of a slash-separated path: no empty, "." or resolvable ".." elements.
std::string Clean(std::string_view path) {
  // Example: "/a/./b/../c" becomes "/a/c". A leading ".." is dropped from a rooted path, since "/"
  // has no parent, but kept in a relative one, so "a/../../b" becomes "../b".
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ErrText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<std::string> ResolveInStore(std::string_view store, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string root = Clean(store);
  // With the store "/srv/up", the name "../x" becomes "/srv/x" and is refused below, while
  // "a/../b" becomes "/srv/up/b" and passes.
  const std::string full = Clean(root + "/" + std::string(name));
  if (full == root) return full;
  // The roots "/" and "." need their own branches: the prefix test at the end would look for "//"
  // or "./", and no cleaned path starts with either.
  if (root == "/") return full;
  if (root == ".") {
    if (full == ".." || full.starts_with("../") || full.starts_with("/")) return std::nullopt;
    return full;
  }
  // The slash in the prefix keeps a sibling such as "/srv/up2/x" from passing as part of
  // "/srv/up".
  if (!full.starts_with(root + "/")) return std::nullopt;
  return full;
}

std::string AttachmentDisposition(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "docs/a.txt/" gives "a.txt"; the size test keeps a lone "/" from turning into an empty name.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1)
    name.remove_prefix(slash + 1);
  if (name.empty()) name = ".";
  std::string out = "attachment; filename=";
  for (const char c : name)
    if (c != '\r' && c != '\n' && c != '"') out += c;
  return out;
}

platform::http::Handler AttachmentHandler(std::string store) {
  return [store = std::move(store)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string name = r.path;
    if (const auto at = name.find("/fdl/"); at != std::string::npos) name.erase(at, 5);
    const auto path = ResolveInStore(store, name);
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // Closes the descriptor on each return below and also when a write throws.
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    // Only a file is downloaded: the store itself and its directories are no file.
    struct stat st;
    // fstat asks the open descriptor, so the file checked is the file read even if the name is
    // replaced meanwhile.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      platform::http::Error(w, "file not found", 404);
      return;
    }
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Disposition", AttachmentDisposition(name));
    std::vector<char> buf(256 * 1024);
    bool sent = false;
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // After the first block the status can no longer become 500, so a later read failure just
        // ends the body.
        if (!sent) {
          w.Headers().Del("Content-Disposition");
          // The name the client asked for: where the store lies is none of its business.
          platform::http::Error(w, platform::Sprintf("read %s: %s", name, ErrText(errno)), 500);
        }
        return;
      }
      if (n == 0) return;
      w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      sent = true;
    }
  };
}

int SweepStore(const std::string& store, platform::Clock::TimePoint now) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // a listing error keeps what was read so far
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file exactly 24 hours old goes; one dated in the future has a negative age and stays. Only
    // a successful unlink is counted.
    if (now - when >= kStoreAge && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::unique_ptr<platform::PeriodicTask> NewStoreJanitor(std::string store,
                                                        const platform::Clock& clock) {
  // The time is read anew for each pass, while the store path is the task's own copy.
  return std::make_unique<platform::PeriodicTask>(
      "upload-janitor", std::chrono::seconds(0), platform::PeriodicTask::Every{kStoreSweepEvery},
      [store = std::move(store), &clock] { SweepStore(store, clock.Now()); });
}

}  // namespace ferry
