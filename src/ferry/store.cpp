#include "ferry/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/printf/printf.h"
#include "ferry/limit.h"
#include "gavel/gavel.h"
#include "platform/clock/clock.h"

namespace ferry {
namespace fs = std::filesystem;

namespace {

std::string ErrText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

[[noreturn]] void SysFail(std::string_view op, std::string_view path, int err) {
  gavel::Raise(platform::Sprintf("%s %s: %s", op, path, ErrText(err)));
}

// An owned file descriptor. Failures name the file by its path, or by the name it stands for.
class Fd {
 public:
  struct Owned {};
  Fd(const std::string& path, int flags, std::string_view shown = {})
      : path_(shown.empty() ? path : std::string(shown)) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd_ < 0) SysFail("open", path_, errno);
  }
  Fd(Owned, std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) SysFail("close", path_, errno);
  }
  void WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        SysFail("write", path_, errno);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  std::size_t ReadSome(char* p, std::size_t n) {
    while (true) {
      const ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) SysFail("read", path_, errno);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr int kCreate = O_RDWR | O_CREAT | O_TRUNC;
constexpr std::size_t kBuf = 256 * 1024;
// Names in a work directory that hold the chunks a join reads, while it reads them. Unlike
// every chunk and temporary, a pin's name holds no ".chunk_": no clean-up of a name takes it.
constexpr std::string_view kPin = ".pin-";

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    gavel::Assert(ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1,
                  "ferry: md5 unavailable");
  }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d, &n);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kDigits[d[i] >> 4];
      out += kDigits[d[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

void MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) gavel::Raise(platform::Sprintf("mkdir %s: %s", dir, ec.message()));
}

void Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    gavel::Raise(platform::Sprintf("rename %s %s: %s", from, to, ErrText(errno)));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Moves spill into dir as to, making dir again when a clean-up has just removed it. Returns
// false when it cannot be moved (another file system).
bool PlaceSpill(const std::string& spill, const std::string& to, const std::string& dir) {
  if (::rename(spill.c_str(), to.c_str()) == 0) return true;
  if (errno != ENOENT || !Exists(spill)) return false;
  MakeDirs(dir);
  return ::rename(spill.c_str(), to.c_str()) == 0;
}

// Appends all of in to out, in the kernel where it can.
void CopyAll(Fd& in, Fd& out) {
  while (true) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      SysFail("copy", in.path(), errno);
    break;
  }
  std::vector<char> buf(kBuf);
  while (const std::size_t n = in.ReadSome(buf.data(), buf.size())) out.WriteAll(buf.data(), n);
}

// The index of chunk file f of a set of cnt, or 0 when f is none of them.
std::int64_t ChunkIndex(std::string_view f, std::string_view prefix, std::string_view suffix,
                        std::int64_t cnt) {
  if (f.size() <= prefix.size() + suffix.size() || !f.starts_with(prefix) || !f.ends_with(suffix))
    return 0;
  const std::string_view num = f.substr(prefix.size(), f.size() - prefix.size() - suffix.size());
  if (num.empty() || num.size() > 18 || num[0] == '0') return 0;
  std::int64_t idx = 0;
  for (const char c : num) {
    if (c < '0' || c > '9') return 0;
    idx = idx * 10 + (c - '0');
  }
  return idx <= cnt ? idx : 0;
}

// The chunks 1..cnt of name present in wdir, by index, with their sizes. Found from one
// listing of the directory so that a huge cnt costs nothing.
std::map<std::int64_t, std::int64_t> PresentChunks(const std::string& wdir, std::string_view name,
                                                   std::int64_t cnt) {
  std::map<std::int64_t, std::int64_t> out;
  const std::string prefix = std::string(name) + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::error_code ec;
  for (fs::directory_iterator it(wdir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::int64_t idx = ChunkIndex(it->path().filename().string(), prefix, suffix, cnt);
    if (idx == 0) continue;
    std::error_code sec;
    const auto size = fs::file_size(it->path(), sec);
    if (sec) continue;  // gone since the listing, or not a file
    out[idx] = static_cast<std::int64_t>(size);
  }
  return out;
}

std::int64_t FirstMissing(const std::map<std::int64_t, std::int64_t>& present, std::int64_t cnt) {
  std::int64_t want = 1;
  for (const auto& [idx, size] : present) {
    if (idx != want) break;
    ++want;
  }
  return want > cnt ? 0 : want;
}

std::string Join(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += leaf;
  return out;
}

// A tag that no other file of this process or of another one holds: a process that ran
// before under the same id made its files at other times. No random bytes: the random source
// keeps state per thread, which the merge task, living to the process's exit, never gives back.
std::string Tag() {
  static std::atomic<std::uint64_t> seq{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return platform::Sprintf("%d-%d-%x", ::getpid(), seq.fetch_add(1),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Creates an empty file (0666 before the mask) in dir, named leaf followed by a tag of its own
// so that writers at once never share one, and returns it open for reading and writing and
// locked for as long as it stays open: clean-ups leave a locked file alone, and the lock of a
// writer that died is gone with it. dir is made again when a clean-up has just removed it.
// Raises when the file cannot be made.
std::unique_ptr<Fd> NewFile(const std::string& dir, const std::string& leaf) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = Join(dir, leaf + Tag());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      if ((err != EEXIST && err != ENOENT) || attempt > 8) SysFail("open", path, err);
      if (err == ENOENT) MakeDirs(dir);
      continue;
    }
    auto file = std::make_unique<Fd>(Fd::Owned{}, path, fd);
    // A clean-up that came between the creation and the lock removes the file under its own
    // lock: then the file is gone, and another one is made.
    struct stat st;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return file;  // a file system without locks
    } else if (::fstat(fd, &st) != 0 || st.st_nlink > 0) {
      return file;
    }
    if (attempt > 8) SysFail("lock", path, EWOULDBLOCK);
  }
}

// Removes path unless a writer holds its lock. The removal takes the lock itself, so that a
// writer that locks the file after it finds the file gone.
void RemoveUnheld(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (fd >= 0) ::close(fd);
}

// Removes the files of dir whose names begin with name + ".chunk_", but none that a writer
// holds and none of the chunks 1..keep of a set of keep, then dir itself when it is empty.
// With pins, also the pins a join left when it died. Failures are ignored.
void Sweep(std::string_view dir, std::string_view name, std::int64_t keep, bool pins) {
  const std::string prefix = std::string(name) + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(keep);
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    const bool pin = pins && f.starts_with(kPin) && f.find(".chunk_") == std::string::npos;
    if (pin || (f.starts_with(prefix) && (keep == 0 || ChunkIndex(f, prefix, suffix, keep) == 0)))
      doomed.push_back(it->path());
  }
  for (const auto& p : doomed) RemoveUnheld(p);
  ::rmdir(std::string(dir).c_str());  // only when empty
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes chunk when it is still the file that pin holds; a write that has taken the name
// since stays there for the join its writer hands over. The chunk is moved aside first, so
// that a write that takes the name at that very moment is put back, not lost.
void RemoveJoined(const std::string& chunk, const std::string& pin, const std::string& aside) {
  struct stat p, c;
  if (::stat(pin.c_str(), &p) != 0 || ::stat(chunk.c_str(), &c) != 0 || !SameFile(p, c)) return;
  if (::rename(chunk.c_str(), aside.c_str()) != 0) return;
  if (::stat(aside.c_str(), &c) == 0 && !SameFile(p, c))
    (void)::link(aside.c_str(), chunk.c_str());  // fails when a later write is there already
  ::unlink(aside.c_str());
}

}  // namespace

Spill& Spill::operator=(Spill&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    size_ = o.size_;
    md5_ = std::move(o.md5_);
    o.path_.clear();
  }
  return *this;
}

void Spill::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

struct SpillWriter::Impl {
  std::unique_ptr<Fd> fd;
  Md5 md5;
  std::int64_t size = 0;
  std::string pending;  // gathered so that small pieces of a body cost one write

  void Flush() {
    fd->WriteAll(pending.data(), pending.size());
    md5.Update(pending.data(), pending.size());
    pending.clear();
  }
};

SpillWriter::SpillWriter(const std::string& dir) : impl_(std::make_unique<Impl>()) {
  impl_->fd = NewFile(dir, ".spill-");
}

SpillWriter::~SpillWriter() {
  if (impl_->fd) ::unlink(impl_->fd->path().c_str());
}

void SpillWriter::Write(std::string_view bytes) {
  if (impl_->pending.capacity() < kBuf) impl_->pending.reserve(kBuf);
  impl_->pending.append(bytes);
  impl_->size += static_cast<std::int64_t>(bytes.size());
  if (impl_->pending.size() >= kBuf) impl_->Flush();
}

Spill SpillWriter::Finish() {
  impl_->Flush();
  Spill out(impl_->fd->path(), impl_->size, impl_->md5.Hex());
  impl_->fd->Close();
  impl_->fd.reset();
  return out;
}

bool IsComponent(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string WorkDir(const Config& c, std::string_view token) { return Join(c.Queue, token); }

std::string ChunkPath(std::string_view wdir, std::string_view name, std::int64_t idx,
                      std::int64_t cnt) {
  return Join(wdir, platform::Sprintf("%s.chunk_%d_of_%d", name, idx, cnt));
}

std::string StoreDir(const Config& c, std::string_view token) {
  return c.Iso && !token.empty() ? Join(c.Store, token) : c.Store;
}

std::string StoredPath(std::string_view store_dir, std::string_view name) {
  return Join(store_dir, name);
}

std::string WaitingPath(std::string_view store_dir, std::string_view name) {
  return StoredPath(store_dir, name) + ".chunk_1_of_1";
}

std::string JoinPath(std::string_view store_dir, std::string_view name) {
  return Join(store_dir, "." + std::string(name));
}

std::string WithoutDirs(std::string text, std::vector<std::string> dirs) {
  for (std::string& dir : dirs) dir = Join(dir, "");
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir == "/") continue;
    for (std::size_t at = 0; (at = text.find(dir, at)) != std::string::npos;)
      text.erase(at, dir.size());
  }
  return text;
}

void Cleanup(std::string_view dir, std::string_view name) { Sweep(dir, name, 0, false); }

std::string FileMd5(const std::string& path) {
  Fd in(path, O_RDONLY);
  Md5 md5;
  std::vector<char> buf(kBuf);
  while (const std::size_t n = in.ReadSome(buf.data(), buf.size())) md5.Update(buf.data(), n);
  return md5.Hex();
}

std::string TextMd5(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.Hex();
}

MergeReply Exec(const MergeRequest& job) {
  std::error_code ec;
  const bool there = fs::exists(job.wdir, ec);
  if (ec) return {ec.message(), 500};
  if (!there) return {"0", 200};
  // Each chunk is pinned by a link of the join's own: the files joined stay known, so that the
  // clean-up leaves a chunk that a writer puts in place meanwhile for that writer's join.
  const std::string tag = Join(job.wdir, std::string(kPin) + Tag() + "-");
  const auto pin = [&](std::int64_t i) { return tag + std::to_string(i); };
  std::vector<bool> pinned;
  for (std::int64_t i = 1; i <= job.cnt; ++i) {
    if (::link(ChunkPath(job.wdir, job.name, i, job.cnt).c_str(), pin(i).c_str()) == 0) {
      pinned.push_back(true);
    } else if (errno != ENOENT) {
      pinned.push_back(false);  // no links here: the chunk is read and removed by its name
    } else {
      // An earlier join took the set, or writers have begun it anew: nothing to join.
      for (std::int64_t k = 1; k < i; ++k)
        if (pinned[k - 1]) ::unlink(pin(k).c_str());
      const auto present = PresentChunks(job.wdir, job.name, job.cnt);
      const std::int64_t missing = FirstMissing(present, job.cnt);
      if (present.empty() || missing == 0) return {"0", 200};
      return {std::to_string(missing), 100};
    }
  }
  const std::string join = JoinPath(job.store, job.name);
  MergeReply rep{"0", 200};
  try {
    Fd out(join, kCreate);
    for (std::int64_t i = 1; i <= job.cnt; ++i) {
      const std::string chunk = ChunkPath(job.wdir, job.name, i, job.cnt);
      Fd in(pinned[i - 1] ? pin(i) : chunk, O_RDONLY, chunk);
      CopyAll(in, out);
    }
    struct stat st;
    if (::fstat(out.get(), &st) != 0) SysFail("stat", join, errno);
    out.Close();
    if (st.st_size == 0) {
      ::unlink(join.c_str());
      rep = {"empty upload", 400};
    } else if (st.st_size > job.limit) {
      ::unlink(join.c_str());
      rep = {"file too large", 413};
    } else {
      Rename(join, job.vrfy ? WaitingPath(job.store, job.name) : StoredPath(job.store, job.name));
    }
  } catch (...) {
    ::unlink(join.c_str());
    rep = {WithoutDirs(gavel::ErrorOf(std::current_exception()).Text(), {job.store, job.wdir}),
           500};
  }
  for (std::int64_t i = 1; i <= job.cnt; ++i) {
    const std::string chunk = ChunkPath(job.wdir, job.name, i, job.cnt);
    if (!pinned[i - 1]) {
      RemoveUnheld(chunk);
      continue;
    }
    RemoveJoined(chunk, pin(i), pin(0));
    ::unlink(pin(i).c_str());
  }
  Sweep(job.wdir, job.name, job.cnt, true);
  return rep;
}

platform::Channel<MergeRequest>& MergeQueue() {
  static platform::Channel<MergeRequest> queue(0);
  return queue;
}

platform::Worker& MergeWorker() {
  // The queue first, so that it outlives the worker at the process's exit.
  static platform::Channel<MergeRequest>& queue = MergeQueue();
  static platform::Worker worker("upload-merge", [](std::stop_token stop) {
    while (auto job = queue.Receive(stop)) {
      MergeReply rep;
      try {
        rep = Exec(*job);
      } catch (...) {
        rep = {gavel::ErrorOf(std::current_exception()).Text(), 500};
      }
      job->rch->Send(std::move(rep));
    }
  });
  return worker;
}

RateCtl::RateCtl(std::int64_t limit, Clock clock)
    : limit_(limit),
      clock_(clock ? std::move(clock) : [] { return platform::SystemClock().NowS(); }),
      janitor_("upload-rate", kSweepEvery, platform::PeriodicTask::Every{kSweepEvery},
               [this] { Sweep(); }) {}

bool RateCtl::Add(const std::string& token) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto& [n, last] = users_[token];
  const bool admitted = n < limit_;
  if (admitted) ++n;
  last = now;
  return admitted;
}

void RateCtl::Del(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = users_.find(token);
  if (it == users_.end()) return;
  if (it->second.first > 1) {
    --it->second.first;
  } else {
    users_.erase(it);
  }
}

void RateCtl::Sweep() {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(users_, [&](const auto& e) { return now - e.second.second > kIdleSeconds; });
}

std::int64_t RateCtl::Running(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(token);
  return it == users_.end() ? 0 : it->second.first;
}

ChunkStore::ChunkStore(const Config& cfg, Log log, Pause pause, Merge merge)
    : cfg_(cfg), log_(std::move(log)), pause_(std::move(pause)), merge_(std::move(merge)) {
  if (!pause_) pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!merge_) {
    merge_ = [](MergeRequest job) {
      auto rch = job.rch;
      gavel::Assert(MergeQueue().Send(std::move(job)), "ferry: merge task stopped");
      auto rep = rch->Receive();
      gavel::Assert(rep.has_value(), "ferry: merge task stopped");
      return std::move(*rep);
    };
  }
}

Result ChunkStore::Recv(UploadArgs& a) const {
  const std::string wdir = WorkDir(cfg_, a.token);
  bool stored = false;
  Result res;
  auto fail = [&](Result r) {
    const std::string text = gavel::ErrorOf(std::current_exception()).Text();
    if (log_) log_(text);
    Cleanup(wdir, a.name);
    return r;
  };
  try {
    // The handler refuses these first; a path must never leave its root.
    gavel::Assert(IsComponent(a.token) && IsComponent(a.name),
                  "ferry: name and token must be single path components");
    MakeDirs(wdir);
    if (a.file.kind == ChunkSource::Kind::kNone) {
      res = Query(a, wdir);
    } else {
      res = WriteChunk(a, wdir, &stored);
      if ((res.code == 100 || res.code == 200) && res.text == "0") {
        const std::string sdir = StoreDir(cfg_, a.token);
        const std::string final =
            cfg_.Verify ? WaitingPath(sdir, a.name) : StoredPath(sdir, a.name);
        if (!AwaitFile(final)) {
          res = {504, "file processing timeout"};
        } else {
          res = {cfg_.Verify ? 100 : 200, "0"};
        }
      }
    }
  } catch (const ReadLimitExceeded&) {
    res = fail({413, "read limit exceeded"});
  } catch (...) {
    res = fail({500, ""});
  }
  // The join has cleared the set; what it left belongs to writes still under way.
  if (stored && res.code == 200) ::rmdir(wdir.c_str());
  return res;
}

Result ChunkStore::WriteChunk(UploadArgs& a, const std::string& wdir, bool* stored) const {
  const std::string chunk = ChunkPath(wdir, a.name, a.idx, a.cnt);
  // A temporary of this write's own, locked while it is written: of writers of one chunk at
  // once each renames its whole chunk into place, the last one's staying, and no clean-up of
  // the name takes it from under its writer. Its name begins as the chunk's, so that a
  // clean-up takes it once its writer is gone.
  std::unique_ptr<Fd> tmp;
  const auto temporary = [&] {
    tmp = NewFile(wdir, fs::path(chunk).filename().string() + ".tmp-");
    return tmp->path();
  };
  std::int64_t bytes = 0;
  std::string actual;
  ChunkSource& src = a.file;
  if (src.kind == ChunkSource::Kind::kSpill) {
    // Written and summed whole already: the spill file itself takes the chunk's place.
    bytes = src.spill.size();
    actual = src.spill.md5();
  } else {
    Fd out(temporary(), O_WRONLY);
    Md5 md5;
    const bool sum = !a.md5.empty();
    if (src.kind == ChunkSource::Kind::kText) {
      out.WriteAll(src.text.data(), src.text.size());
      if (sum) md5.Update(src.text.data(), src.text.size());
      bytes = static_cast<std::int64_t>(src.text.size());
    } else {
      // Reads are gathered into a full buffer so that small pieces cost one write.
      std::vector<char> buf(kBuf);
      std::size_t have = 0;
      auto flush = [&] {
        out.WriteAll(buf.data(), have);
        if (sum) md5.Update(buf.data(), have);
        have = 0;
      };
      while (const std::size_t n = src.read(buf.data() + have, buf.size() - have)) {
        bytes += static_cast<std::int64_t>(n);
        have += n;
        if (have == buf.size()) flush();
      }
      flush();
    }
    out.Close();
    if (sum) actual = md5.Hex();
  }

  std::string reason;
  if (a.size > 0 && bytes != a.size) {
    reason = "size mismatch";
  } else {
    if (!a.md5.empty() && actual != a.md5)
      reason = platform::Sprintf("md5 mismatch, given: %s, actual: %s", a.md5, actual);
    if (cfg_.Chunk > 0 && bytes > cfg_.Chunk)
      reason = platform::Sprintf("chunk size %d exceeds limit %d", bytes, cfg_.Chunk);
  }
  const auto refuse = [&](Result r) {
    if (tmp) ::unlink(tmp->path().c_str());
    return r;
  };
  if (!reason.empty()) return refuse({400, reason});

  // A chunk that cannot fit the file under the limit is refused before it takes its place.
  auto present = PresentChunks(wdir, a.name, a.cnt);
  std::int64_t others = 0;
  for (const auto& [idx, size] : present)
    if (idx != a.idx) others += size;
  if (others + bytes > cfg_.Limit) return refuse({413, "file too large"});
  if (src.kind != ChunkSource::Kind::kSpill) {
    Rename(tmp->path(), chunk);
  } else if (PlaceSpill(src.spill.path(), chunk, wdir)) {
    src.spill.Release();
  } else {
    Fd in(src.spill.path(), O_RDONLY);
    Fd out(temporary(), O_WRONLY);
    CopyAll(in, out);
    out.Close();
    Rename(tmp->path(), chunk);
  }
  tmp.reset();
  *stored = true;

  // The chunk stood in place: when it is gone by now a join has taken it, and the join this
  // write hands over answers for it.
  present = PresentChunks(wdir, a.name, a.cnt);
  if (a.idx <= a.cnt) present.try_emplace(a.idx, bytes);
  std::int64_t sum = 0;
  for (const auto& [idx, size] : present) {
    sum += size;
    if (sum > cfg_.Limit) return {413, "file too large"};
  }
  if (const std::int64_t missing = FirstMissing(present, a.cnt); missing != 0)
    return {100, std::to_string(missing)};

  MergeRequest job;
  job.rch = std::make_shared<platform::Channel<MergeReply>>(0);
  job.store = StoreDir(cfg_, a.token);
  if (cfg_.Iso && !a.token.empty()) MakeDirs(job.store);
  job.wdir = wdir;
  job.name = a.name;
  job.limit = cfg_.Limit;
  job.vrfy = cfg_.Verify;
  job.cnt = a.cnt;
  const MergeReply rep = merge_(std::move(job));
  if (cfg_.Verify && rep.code == 200) return {100, "0"};
  return {rep.code, rep.stat};
}

Result ChunkStore::Query(const UploadArgs& a, const std::string& wdir) const {
  const auto present = PresentChunks(wdir, a.name, a.cnt);
  if (!present.empty()) {
    const std::int64_t missing = FirstMissing(present, a.cnt);
    return missing != 0 ? Result{100, std::to_string(missing)} : Result{200, "0"};
  }
  const std::string sdir = StoreDir(cfg_, a.token);
  const std::string stored = StoredPath(sdir, a.name);
  const bool whole = !a.md5.empty() && a.cnt == 1 && a.idx == 1;
  if (Exists(stored)) {
    if (whole && FileMd5(stored) != a.md5) return {400, "file md5 mismatch"};
    return {200, "0"};
  }
  const std::string waiting = WaitingPath(sdir, a.name);
  if (cfg_.Verify && Exists(waiting)) {
    if (!whole) return {100, "0"};
    if (FileMd5(waiting) == a.md5) {
      Rename(waiting, stored);
      return {200, "0"};
    }
    ::unlink(waiting.c_str());
    return {400, "file md5 mismatch"};
  }
  return {404, "file not found"};
}

bool ChunkStore::AwaitFile(const std::string& path) const {
  for (int look = 0; look < kLooks; ++look) {
    if (Exists(path)) return true;
    if (look + 1 < kLooks) pause_(kLookEvery);
  }
  return false;
}

}  // namespace ferry
