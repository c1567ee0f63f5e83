#include "osprey/rotated.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "osprey/internal/util.h"
#include "platform/task/thread_name.h"

namespace osprey {
namespace {

using internal::ErrnoText;
using internal::UniqueFd;

// Rotated files waiting for housekeeping beyond this are left for the next rotation of
// their base name, which compresses every uncompressed rotation it finds.
constexpr std::size_t kQueueCapacity = 256;

void WriteStderr(std::string_view text) { (void)internal::WriteAll(STDERR_FILENO, text); }

bool IsPermission(int err) { return err == EACCES || err == EPERM; }

// Reports a failure on standard error; returns true for a permission failure, which moves
// the log to the temporary directory.
bool Report(const std::string& text, int err) {
  WriteStderr("ERROR: osprey: " + text + "\n");
  if (IsPermission(err)) return true;
  for (const auto& line : gavel::Trace())
    if (!internal::IsOwnFrame(line)) WriteStderr("   " + line + "\n");
  return false;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The path elements of a base name, or false when the name is absolute, climbs out with
// "..", or names no file.
bool Elements(std::string_view base, std::vector<std::string>& out) {
  if (base.empty() || base.front() == '/' || base.back() == '/') return false;
  for (auto& e : internal::SplitAt(base, '/')) {
    if (e == "..") return false;
    if (e.empty() || e == ".") continue;
    out.push_back(std::move(e));
  }
  return !out.empty();
}

// Opens (creating when missing) the directories elems[0..n) below root, following no link.
UniqueFd OpenDirs(int root, const std::vector<std::string>& elems, std::size_t n, int& err) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) {
    err = errno;
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (::mkdirat(cur.get(), elems[i].c_str(), 0777) != 0 && errno != EEXIST) {
      err = errno;
      return {};
    }
    UniqueFd next(
        ::openat(cur.get(), elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      err = errno;
      return {};
    }
    cur = std::move(next);
  }
  return cur;
}

// Age order of rotated names: the time stamp, then the number added to a stamp taken twice.
struct Age {
  std::string stamp;
  std::uint64_t n = 0;
  auto operator<=>(const Age&) const = default;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// True when name is a rotation of the live file leaf: leaf "." stamp ["_" n] [".gz"]. Any
// other name beginning with leaf "." belongs to someone else (a live "12.x" beside "12").
bool RotationOf(std::string_view leaf, std::string_view name, Age& age, bool& gz) {
  if (name.size() <= leaf.size() + 1 || !name.starts_with(leaf) || name[leaf.size()] != '.')
    return false;
  std::string_view rest = name.substr(leaf.size() + 1);
  gz = rest.ends_with(".gz");
  if (gz) rest.remove_suffix(3);
  if (rest.size() < 15 || !AllDigits(rest.substr(0, 8)) || rest[8] != '_' ||
      !AllDigits(rest.substr(9, 6)))
    return false;
  age.stamp = std::string(rest.substr(0, 15));
  age.n = 0;
  if (rest.size() == 15) return true;
  const std::string_view num = rest.substr(16);
  if (rest[15] != '_' || !AllDigits(num) || num.size() > 9) return false;
  age.n = std::stoull(std::string(num));
  return true;
}

bool Exists(int dir, const std::string& name, bool& unknown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  unknown = errno != ENOENT;
  return false;
}

// The first rotated name of leaf at stamp, from number n on, that neither a rotated file
// nor an archive holds, so that two rotations within one second keep both files. Sets n to
// the number taken.
std::string FreeRotatedName(int dir, const std::string& leaf, const std::string& stamp,
                            std::uint64_t& n) {
  const std::string base = leaf + "." + stamp;
  for (;; ++n) {
    const std::string name = n == 0 ? base : base + "_" + std::to_string(n);
    bool unknown = false;
    if (!Exists(dir, name, unknown) && !Exists(dir, name + ".gz", unknown)) return name;
    if (unknown) return name;  // the rename reports what stands in the way
  }
}

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class RotatedFiles final : public Handler {
 public:
  RotatedFiles(UniqueFd dir, std::string path, std::int64_t split, int keep)
      : dir_(std::move(dir)), path_(std::move(path)), split_(split), keep_(keep) {
    housekeeper_ = std::jthread([this](std::stop_token stop) { Housekeeping(stop); });
  }
  ~RotatedFiles() override { Close(); }

  void Emit(LogItem& item) override {
    bool moved = relocate_.exchange(false);
    moved = EmitLocked(item) || moved;
    if (moved) Relocate();
  }

  gavel::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      files_.clear();
    }
    housekeeper_.request_stop();
    if (housekeeper_.joinable() && housekeeper_.get_id() != std::this_thread::get_id())
      housekeeper_.join();
    return {};
  }

 private:
  struct Live {
    UniqueFd dir;  // the directory holding the file
    UniqueFd file;
    std::string leaf;        // the file's name in dir
    std::string path;        // for reports
    std::uint64_t used = 0;  // when it was last written, in records
  };
  struct Rotated {
    UniqueFd dir;
    std::string leaf;  // the live file's name: its rotations are leaf + ".*"
    std::string path;
  };

  // Returns true when a permission failure calls for the move to the temporary directory.
  bool EmitLocked(LogItem& item) {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)item.Flush(STDERR_FILENO);
      return false;
    }
    std::string base = "log";
    {
      std::unique_lock item_lock(item.mu);
      if (const auto it = item.Attr.find("basename"); it != item.Attr.end()) {
        if (const auto* s = it->second.AsText(); s && !Trim(*s).empty()) base = Trim(*s);
        item.Attr.erase(it);
      }
    }
    auto it = files_.find(base);
    if (it == files_.end()) {
      Live live;
      if (const int err = Open(base, live); err >= 0) return Report(live.path, err);
      if (files_.size() >= kOpenFiles) CloseLeastUsed();
      it = files_.emplace(base, std::move(live)).first;
    }
    it->second.used = ++records_;
    (void)item.Flush(it->second.file.get());  // a partly written record is not reported

    struct stat st;
    if (::fstat(it->second.file.get(), &st) != 0) {
      const int err = errno;
      return Report(ErrnoText("stat", it->second.path, err), err);
    }
    if (st.st_size < split_) return false;
    return Rotate(it);
  }

  // Closes the live file written longest ago; its next record opens it again.
  void CloseLeastUsed() {
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    files_.erase(oldest);
  }

  // Opens the live file of base into live; returns -1, or the errno of the failure with
  // its text in live.path (0 for a refused name).
  int Open(const std::string& base, Live& live) {
    live.path = path_ + "/" + base;
    std::vector<std::string> elems;
    if (!Elements(base, elems)) {
      live.path = "open " + live.path + ": base name outside the log directory";
      return 0;
    }
    int err = 0;
    live.dir = OpenDirs(dir_.get(), elems, elems.size() - 1, err);
    if (!live.dir) {
      live.path = ErrnoText("mkdir", live.path, err);
      return err;
    }
    live.leaf = elems.back();
    live.file = UniqueFd(::openat(live.dir.get(), live.leaf.c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!live.file) {
      err = errno;
      live.path = ErrnoText("open", live.path, err);
      return err;
    }
    return -1;
  }

  // Closes, renames and hands over the live file. The file is forgotten first, so that
  // whatever fails here, the next record of its base name opens a live file again.
  bool Rotate(std::map<std::string, Live>::iterator it) {
    Live live = std::move(it->second);
    Age& last = last_rotation_[it->first];
    files_.erase(it);
    if (::close(live.file.release()) != 0) {
      const int err = errno;
      return Report(ErrnoText("close", live.path, err), err);
    }
    // Numbers within one second only grow: the housekeeping may already have removed the
    // archive of an earlier number, and its name must not come back younger.
    std::string stamp = StampText(Now());
    std::uint64_t n = stamp == last.stamp ? last.n + 1 : 0;
    const std::string name = FreeRotatedName(live.dir.get(), live.leaf, stamp, n);
    last = Age{std::move(stamp), n};
    if (::renameat(live.dir.get(), live.leaf.c_str(), live.dir.get(), name.c_str()) != 0) {
      const int err = errno;
      return Report(ErrnoText("rename", live.path, err), err);
    }
    HandOver(Rotated{std::move(live.dir), live.leaf, live.path});
    return false;
  }

  // Never waits for the housekeeping: the queue lock is only held to push or pop.
  void HandOver(Rotated r) {
    bool full;
    {
      std::lock_guard lock(queue_mu_);
      full = queue_.size() >= kQueueCapacity;
      if (!full) queue_.push_back(std::move(r));
    }
    if (full)
      WriteStderr("ERROR: osprey: housekeeping busy: rotations of " + r.path +
                  " are compressed at its next rotation\n");
    else
      queue_cv_.notify_one();
  }

  // Works through the hand-overs one at a time; after a stop it finishes those queued.
  void Housekeeping(std::stop_token stop) {
    platform::NameThisThread("log-housekeep");
    for (;;) {
      Rotated r;
      {
        std::unique_lock lock(queue_mu_);
        queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      Housekeep(r);
    }
  }

  void Fail(const std::string& text, int err) {
    if (Report(text, err)) relocate_.store(true);
  }

  void Housekeep(const Rotated& r) {
    // A fresh open, not a dup: a dup shares the read position with every earlier listing.
    const int fd = ::openat(r.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> d(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!d) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return Fail(ErrnoText("open", r.path + " directory", err), err);
    }
    std::set<std::pair<Age, std::string>> archives;
    std::vector<std::pair<Age, std::string>> plain;
    while (const dirent* e = ::readdir(d.get())) {
      Age age;
      bool gz;
      if (!RotationOf(r.leaf, e->d_name, age, gz)) continue;
      if (gz)
        archives.emplace(std::move(age), e->d_name);
      else
        plain.emplace_back(std::move(age), e->d_name);
    }
    d.reset();
    for (auto& [age, name] : plain)
      if (Compress(r, name)) archives.emplace(age, name + ".gz");
    while (!archives.empty() && archives.size() >= static_cast<std::size_t>(keep_)) {
      const std::string& oldest = archives.begin()->second;
      if (::unlinkat(r.dir.get(), oldest.c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        Fail(ErrnoText("remove", Sibling(r, oldest), err), err);
      }
      archives.erase(archives.begin());
    }
  }

  static std::string Sibling(const Rotated& r, const std::string& name) {
    return r.path.substr(0, r.path.size() - r.leaf.size()) + name;
  }

  // Gzips name to name + ".gz" (level 1) and removes name; false leaves it for the next pass.
  bool Compress(const Rotated& r, const std::string& name) {
    const std::string gzname = name + ".gz";
    UniqueFd in(::openat(r.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
      const int err = errno;
      Fail(ErrnoText("open", Sibling(r, name), err), err);
      return false;
    }
    UniqueFd out(::openat(r.dir.get(), gzname.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      const int err = errno;
      Fail(ErrnoText("open", Sibling(r, gzname), err), err);
      return false;
    }
    std::string failure;
    int err = 0;
    GzFile gz(::gzdopen(out.get(), "wb1"));
    if (!gz) {
      failure = "gzip " + Sibling(r, gzname) + ": out of memory";
    } else {
      out.release();  // gzclose closes it
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          failure = ErrnoText("read", Sibling(r, name), err);
          break;
        }
        if (n == 0) break;
        if (::gzwrite(gz.get(), buf, static_cast<unsigned>(n)) != n) {
          failure = GzFailure(gz.get(), Sibling(r, gzname), err);
          break;
        }
      }
      const int rc = ::gzclose(gz.release());
      if (failure.empty() && rc != Z_OK) {
        err = rc == Z_ERRNO ? errno : 0;
        failure = err ? ErrnoText("write", Sibling(r, gzname), err)
                      : "gzip " + Sibling(r, gzname) + ": " + zError(rc);
      }
    }
    if (!failure.empty()) {
      ::unlinkat(r.dir.get(), gzname.c_str(), 0);  // no half archive beside the kept file
      Fail(failure, err);
      return false;
    }
    if (::unlinkat(r.dir.get(), name.c_str(), 0) != 0) {
      err = errno;
      Fail(ErrnoText("remove", Sibling(r, name), err), err);
    }
    return true;
  }

  static std::string GzFailure(gzFile gz, const std::string& path, int& err) {
    int code = 0;
    const char* msg = ::gzerror(gz, &code);
    if (code == Z_ERRNO) {
      err = errno;
      return ErrnoText("write", path, err);
    }
    return "gzip " + path + ": " + (msg ? msg : "failed");
  }

  // Moves the log to the temporary directory: closes the installed handler and installs
  // one made there. Each handler moves at most once.
  void Relocate() {
    static std::mutex relocate_mu;
    std::lock_guard lock(relocate_mu);
    if (relocated_) return;
    relocated_ = true;
    if (auto installed = InstalledHandler()) installed->Close();
    auto [handler, err] = TempRotatedHandler();
    if (err) WriteStderr("ERROR: osprey: " + err.Text() + "\n");
    Setup(std::move(handler));
  }

  const UniqueFd dir_;
  const std::string path_;
  const std::int64_t split_;
  const int keep_;

  std::mutex mu_;  // guards files_, last_rotation_ and closed_, held for a whole Emit
  std::map<std::string, Live> files_;  // at most kOpenFiles
  std::uint64_t records_ = 0;
  std::map<std::string, Age> last_rotation_;  // the latest rotated name of each base name
  bool closed_ = false;

  std::mutex queue_mu_;  // guards queue_
  std::condition_variable_any queue_cv_;
  std::deque<Rotated> queue_;

  std::atomic<bool> relocate_{false};  // a permission failure of the housekeeping
  bool relocated_ = false;             // guarded by Relocate's lock

  std::jthread housekeeper_;  // last: stopped and joined before the members above go
};

std::pair<std::shared_ptr<Handler>, gavel::Error> Make(const std::string& dir, std::int64_t split,
                                                       int keep, bool follow_link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return {nullptr, gavel::Error(ErrnoText("abs", dir, ec.value()))};
  abs = abs.lexically_normal();
  while (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  fs::create_directories(abs, ec);
  if (ec) return {nullptr, gavel::Error(ErrnoText("mkdir", abs.string(), ec.value()))};
  UniqueFd fd(
      ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd) return {nullptr, gavel::Error(ErrnoText("open", abs.string(), errno))};
  std::string path = abs.string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return {std::make_shared<RotatedFiles>(std::move(fd), std::move(path),
                                         split <= 0 ? kDefaultSplit : split,
                                         keep <= 0 ? kDefaultKeep : keep),
          {}};
}

}  // namespace

std::pair<std::shared_ptr<Handler>, gavel::Error> RotatedHandler(const std::string& dir,
                                                                 std::int64_t split, int keep) {
  return Make(dir, split, keep, true);
}

std::pair<std::shared_ptr<Handler>, gavel::Error> TempRotatedHandler() {
  const char* tmp = std::getenv("TMPDIR");
  return Make(tmp && *tmp ? tmp : "/tmp", 0, 0, false);
}

}  // namespace osprey
