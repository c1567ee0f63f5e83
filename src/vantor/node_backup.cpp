#include "vantor/node_backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "osprey/log.h"
#include "telemetry/mprop.h"
#include "vantor/api_telemetry.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// Enough for two backups of one serial within the same second, and a bound on the search.
constexpr int kMaxNameTries = 1000;

// The tables that keep rows under a node's serial, in archive order.
struct Table {
  const char* name;
  const char* ids;
  const char* select;  // followed by the ids' placeholders
  const char* remove;  // the same
};
constexpr std::array<Table, 3> kTables{{
    {"telemetry", "SELECT id FROM telemetry WHERE sn=?", "SELECT * FROM telemetry WHERE id IN ",
     "DELETE FROM telemetry WHERE id IN "},
    {"stats_status", "SELECT id FROM stats_status WHERE sn=?",
     "SELECT * FROM stats_status WHERE id IN ", "DELETE FROM stats_status WHERE id IN "},
    {"stats_traffic", "SELECT id FROM stats_traffic WHERE sn=?",
     "SELECT * FROM stats_traffic WHERE id IN ", "DELETE FROM stats_traffic WHERE id IN "},
}};
// Rows read and deleted at a time. Each chunk is read with its locks, so a write into one of
// its rows that is under way is read once committed, and a later one waits for the backup
// and then writes the row anew: no value is lost between the read and the deletion.
constexpr std::size_t kRowsAtOnce = 1024;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void ReadAt(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    gavel::Assert(got > 0, "archive: read: %s", got < 0 ? std::strerror(errno) : "short file");
    p += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
}

// Writes all n bytes at offset at; false (errno set) on failure.
bool WriteAt(int fd, const void* buf, std::size_t n, off_t at) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
    at += put;
  }
  return true;
}

// A file without a name in a folder: a member's text, written while its rows are read and
// read back by libzip once the archive closes, since a node's rows need not fit in memory.
// The file ends with its descriptor, whatever becomes of the process.
class Spool {
 public:
  explicit Spool(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      // A file system without unnamed files: a name, removed at once.
      std::string name = (dir / ".backup-XXXXXX").string();
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    gavel::Assert(fd_ >= 0, "create a file in %s: %s", dir.string(), std::strerror(errno));
  }
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  Spool(Spool&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  Spool& operator=(Spool&&) = delete;

  void Append(std::string_view text) {
    gavel::Assert(WriteAt(fd_, text.data(), text.size(), static_cast<off_t>(size_)),
                  "archive: write: %s", std::strerror(errno));
    size_ += text.size();
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// libzip stores no DOS date of 0 (it clamps every time before 1980 to a later day), and the
// archives carry no modification time: once libzip has written the archive, the time and
// date of every entry are cleared in its local header and in the central directory.
void ClearTimes(int fd) {
  constexpr std::size_t kEnd = 22;  // the end record; libzip writes no archive comment
  const off_t size = ::lseek(fd, 0, SEEK_END);
  gavel::Assert(size >= static_cast<off_t>(kEnd), "archive: no end record");
  unsigned char end[kEnd];
  ReadAt(fd, end, kEnd, size - static_cast<off_t>(kEnd));
  gavel::Assert(Le32(end) == 0x06054b50, "archive: no end record");
  const std::uint16_t entries = Le16(end + 10);
  const std::uint32_t dirSize = Le32(end + 12);
  const std::uint32_t dirAt = Le32(end + 16);
  gavel::Assert(entries != 0xFFFF && dirSize != 0xFFFFFFFF && dirAt != 0xFFFFFFFF,
                "archive: too large");
  std::vector<unsigned char> dir(dirSize);
  ReadAt(fd, dir.data(), dir.size(), dirAt);
  const unsigned char zero[4] = {};
  std::size_t p = 0;
  for (std::uint16_t i = 0; i < entries; ++i) {
    gavel::Assert(p + 46 <= dir.size() && Le32(&dir[p]) == 0x02014b50,
                  "archive: bad central directory");
    std::fill_n(&dir[p + 12], 4, 0);
    const std::uint32_t local = Le32(&dir[p + 42]);
    unsigned char sig[4];
    ReadAt(fd, sig, 4, local);
    gavel::Assert(local != 0xFFFFFFFF && Le32(sig) == 0x04034b50, "archive: bad local header");
    gavel::Assert(WriteAt(fd, zero, 4, static_cast<off_t>(local) + 10), "archive: write: %s",
                  std::strerror(errno));
    p += 46u + Le16(&dir[p + 28]) + Le16(&dir[p + 30]) + Le16(&dir[p + 32]);
  }
  gavel::Assert(WriteAt(fd, dir.data(), dir.size(), dirAt), "archive: write: %s",
                std::strerror(errno));
}

// The archive's file under a name of its own in the archives' folder; a name that exists
// already is never reused. Until Keep, the file goes with the object, name and all, so that a
// failed backup leaves nothing behind.
class ArchiveFile {
 public:
  ArchiveFile(const fs::path& dir, std::string_view serial, platform::Clock::TimePoint t)
      : dir_(dir) {
    for (int n = 0; n < kMaxNameTries; ++n) {
      path_ = dir / ArchiveName(serial, t, n);
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      gavel::Assert(errno == EEXIST, "create %s: %s", path_.string(), std::strerror(errno));
    }
    gavel::Raise(platform::Sprintf("create %s: every name is taken", ArchiveName(serial, t)));
  }
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  int fd() const { return fd_; }

  // Puts the written file on disk, its bytes and then its name in the folder, and closes it;
  // from then on it stays. Raises when any of it fails.
  void Keep() {
    gavel::Assert(::fsync(fd_) == 0, "archive: sync %s: %s", path_.string(), std::strerror(errno));
    const int fd = std::exchange(fd_, -1);
    gavel::Assert(::close(fd) == 0, "archive: close %s: %s", path_.string(), std::strerror(errno));
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    gavel::Assert(dir >= 0, "archive: open %s: %s", dir_.string(), std::strerror(errno));
    const bool synced = ::fsync(dir) == 0;
    const int err = errno;
    ::close(dir);
    gavel::Assert(synced, "archive: sync %s: %s", dir_.string(), std::strerror(err));
    kept_ = true;
  }

 private:
  fs::path dir_;
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// A ZIP archive that libzip writes into a file the caller made (libzip would otherwise write
// a temporary file and rename it over whatever bears the name by then). Members are read
// only when the archive is closed, so their sources stay here until then. Not copyable or
// movable: libzip holds the sink's address.
class Archive {
 public:
  // Writes into fd, an empty file open for reading and writing, which stays the caller's.
  explicit Archive(int fd) {
    sink_.fd = fd;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&Sink::Callback, &sink_, &error);
    if (src != nullptr) {
      zip_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error);
      if (zip_ == nullptr) zip_source_free(src);
    }
    const std::string why = zip_ == nullptr ? zip_error_strerror(&error) : "";
    zip_error_fini(&error);
    gavel::Assert(zip_ != nullptr, "archive: %s", why);
  }
  // An archive not closed is dropped unwritten: its file goes as well.
  ~Archive() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Adds spool's text as member name; libzip reads it when the archive is closed.
  void AddSpool(const std::string& name, Spool spool) {
    Reader& r = readers_.emplace_back(std::move(spool));
    zip_source_t* src = zip_source_function(zip_, &Reader::Callback, &r);
    gavel::Assert(src != nullptr, "archive: %s: %s", name, zip_strerror(zip_));
    Add(name, src);
  }

  // Opens path now; libzip copies it when the archive is closed.
  void AddFile(const std::string& name, const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    gavel::Assert(f != nullptr, "archive: open %s: %s", path.string(), std::strerror(errno));
    zip_source_t* src = zip_source_filep(zip_, f, 0, -1);
    if (src == nullptr) std::fclose(f);
    gavel::Assert(src != nullptr, "archive: %s: %s", name, zip_strerror(zip_));
    Add(name, src);
  }

  // Writes the whole archive into the file. Raises when it fails.
  void Close() {
    if (members_ == 0) {
      // libzip removes an archive without members instead of writing one.
      zip_discard(zip_);
      zip_ = nullptr;
      static constexpr unsigned char kEmpty[22] = {'P', 'K', 5, 6};
      gavel::Assert(WriteAt(sink_.fd, kEmpty, sizeof kEmpty, 0), "archive: write: %s",
                    std::strerror(errno));
      return;
    }
    gavel::Assert(zip_close(zip_) == 0, "archive: %s", zip_strerror(zip_));
    zip_ = nullptr;
    ClearTimes(sink_.fd);
  }

 private:
  // The archive's output: positioned writes into the file.
  struct Sink {
    Sink() { zip_error_init(&error); }
    ~Sink() { zip_error_fini(&error); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int fd = -1;
    zip_uint64_t at = 0;
    zip_uint64_t size = 0;
    zip_error_t error;

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
      auto* s = static_cast<Sink*>(state);
      switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
          return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
          // A new, empty archive.
          auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
          if (st == nullptr) return -1;
          zip_stat_init(st);
          st->size = 0;
          st->valid |= ZIP_STAT_SIZE;
          return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
          return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_SEEK_WRITE: {
          const zip_int64_t to =
              zip_source_seek_compute_offset(s->at, s->size, data, len, &s->error);
          if (to < 0) return -1;
          s->at = static_cast<zip_uint64_t>(to);
          return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
          return static_cast<zip_int64_t>(s->at);
        case ZIP_SOURCE_WRITE:
          if (!WriteAt(s->fd, data, len, static_cast<off_t>(s->at))) {
            zip_error_set(&s->error, ZIP_ER_WRITE, errno);
            return -1;
          }
          s->at += len;
          s->size = std::max(s->size, s->at);
          return static_cast<zip_int64_t>(len);
        case ZIP_SOURCE_BEGIN_WRITE:
          s->at = 0;
          return 0;
        case ZIP_SOURCE_COMMIT_WRITE:
          // Whatever the file held past the archive's end.
          if (::ftruncate(s->fd, static_cast<off_t>(s->size)) != 0) {
            zip_error_set(&s->error, ZIP_ER_WRITE, errno);
            return -1;
          }
          return 0;
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_FREE:
          return 0;
        default:
          zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
          return -1;
      }
    }
  };

  // A member's text read from its spool, described to libzip as a buffer of that text is (its
  // size, stored, unencrypted, no file attributes), so that the member's headers are those of
  // a member made from memory.
  struct Reader {
    explicit Reader(Spool s) : spool(std::move(s)) { zip_error_init(&error); }
    ~Reader() { zip_error_fini(&error); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Spool spool;
    zip_uint64_t at = 0;
    std::time_t made = std::time(nullptr);
    zip_error_t error;

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
      auto* r = static_cast<Reader*>(state);
      switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
          return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        case ZIP_SOURCE_OPEN:
          r->at = 0;
          return 0;
        case ZIP_SOURCE_READ: {
          const zip_uint64_t n = std::min<zip_uint64_t>(len, r->spool.size() - r->at);
          if (n == 0) return 0;
          const ssize_t got = ::pread(r->spool.fd(), data, n, static_cast<off_t>(r->at));
          if (got <= 0) {
            zip_error_set(&r->error, ZIP_ER_READ, got < 0 ? errno : EIO);
            return -1;
          }
          r->at += static_cast<zip_uint64_t>(got);
          return got;
        }
        case ZIP_SOURCE_SEEK: {
          const zip_int64_t to =
              zip_source_seek_compute_offset(r->at, r->spool.size(), data, len, &r->error);
          if (to < 0) return -1;
          r->at = static_cast<zip_uint64_t>(to);
          return 0;
        }
        case ZIP_SOURCE_TELL:
          return static_cast<zip_int64_t>(r->at);
        case ZIP_SOURCE_STAT: {
          auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &r->error);
          if (st == nullptr) return -1;
          zip_stat_init(st);
          st->mtime = r->made;
          st->size = r->spool.size();
          st->comp_size = st->size;
          st->comp_method = ZIP_CM_STORE;
          st->encryption_method = ZIP_EM_NONE;
          st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                      ZIP_STAT_ENCRYPTION_METHOD;
          return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
          return zip_error_to_data(&r->error, data, len);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
          return 0;
        default:
          zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
          return -1;
      }
    }
  };

  void Add(const std::string& name, zip_source_t* src) {
    const zip_int64_t at = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (at < 0) zip_source_free(src);
    gavel::Assert(at >= 0, "archive: %s: %s", name, zip_strerror(zip_));
    gavel::Assert(
        zip_set_file_compression(zip_, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0) == 0,
        "archive: %s: %s", name, zip_strerror(zip_));
    ++members_;
  }

  Sink sink_;
  std::deque<Reader> readers_;  // libzip holds their addresses
  zip_t* zip_ = nullptr;
  std::size_t members_ = 0;
};

// Moves the serial's rows of table out of the database into the archive's member for the
// table: the rows there now, read and deleted by id a few at a time, each chunk's text
// written to a spool in dir before the next is read. Rows that arrive meanwhile are not among
// them and stay. No member when there are none. Returns the rows moved.
std::size_t MoveRows(tabula::Tx& tx, const Table& table, const std::string& serial,
                     Archive& archive, const fs::path& dir) {
  std::vector<std::int64_t> ids;  // all that is held for every row
  tabula::QueryEach(
      tx, table.ids,
      [&](std::span<const platform::mysql::Cell> row) {
        ids.push_back(tabula::ParseInt(row[0].value_or("")));
      },
      serial);
  const platform::JsonStyle& style = platform::kReplyStyle;
  const std::string select = table.select;
  const std::string remove = table.remove;
  std::optional<Spool> spool;  // made at the first row
  std::string text;
  std::size_t rows = 0;
  tabula::ForIds(ids, kRowsAtOnce,
                 [&](std::string_view marks, std::span<const tabula::Value> args) {
                   tabula::Rows chunk =
                       tabula::QueryValues(tx, select + std::string(marks) + " FOR UPDATE", args);
                   while (const std::optional<tabula::Record> r = chunk.Next()) {
                     if (rows == 0) text += '[';
                     platform::AppendJsonItem(text, style, 0, rows++);
                     platform::AppendJsonAt(text, r->ToJson(), style, 1);
                   }
                   tabula::ExecValues(tx, remove + std::string(marks), args);
                   if (text.empty()) return;
                   if (!spool) spool.emplace(dir);
                   spool->Append(text);
                   text.clear();
                 });
  if (rows == 0) return 0;
  platform::AppendJsonClose(text, ']', style, 0);
  if (style.newline) text += '\n';
  spool->Append(text);
  archive.AddSpool(std::string(table.name) + ".json", std::move(*spool));
  return rows;
}

// The files (not directories) of the serial's raw frame directory in name order; none when
// the serial is no plain file name or the directory does not exist.
std::vector<fs::path> RawFiles(const fs::path& rawDir, const std::string& serial) {
  std::vector<fs::path> files;
  const std::optional<fs::path> found = telemetry::RawDir(rawDir, serial);
  if (!found) return files;
  const fs::path& dir = *found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return files;
  if (ec) throw fs::filesystem_error("list raw frame files", dir, ec);
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_directory()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

}  // namespace

BackupQueue& backupQueue() {
  static BackupQueue queue(kBackupQueueEntries);
  return queue;
}

BackupEnv SharedBackupEnv() {
  BackupEnv env;
  env.db = &database::MainDb();
  env.dir = fs::path(cfg::BackDir()) / "deleted";
  env.rawDir = api_telemetry::RawLogDir();
  return env;
}

std::string ArchiveName(std::string_view serial, platform::Clock::TimePoint t, int n) {
  std::string safe(serial);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), '\0', '_');
  const std::tm tm = platform::LocalTm(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::string name = safe + "-" + stamp;
  if (n > 0) name += "-" + std::to_string(n);
  return name + ".zip";
}

gavel::Error backupDeletedNode(const std::string& serial, const BackupEnv& env) {
  return gavel::Catch([&] {
    gavel::Assert(env.db != nullptr, "backup: no database");
    std::vector<fs::path> archived;
    // Read committed: the rows taken are locked, and no gaps beside them, so that the node's new
    // rows are never held up.
    tabula::BeginReadCommitted(
        *env.db,
        [&](tabula::Tx& tx) {
          ArchiveFile out(env.dir, serial, env.clock->Now());
          Archive archive(out.fd());
          for (const Table& table : kTables) {
            const std::size_t rows = MoveRows(tx, table, serial, archive, env.dir);
            osprey::Log("backupDeletedNode({{sn}}): {{c}} {{k}} items", "sn", serial, "c", rows,
                        "k", table.name);
          }
          archived = RawFiles(env.rawDir, serial);
          for (const fs::path& file : archived) {
            archive.AddFile("logs/" + file.filename().string(), file);
          }
          archive.Close();
          // Once committed, the rows are nowhere but in the archive.
          out.Keep();
        },
        // Only now do the files exist nowhere but in the archive.
        [&] {
          for (const fs::path& file : archived) {
            std::error_code ignored;
            fs::remove(file, ignored);
          }
        });
  });
}

BackupWorker::BackupWorker(BackupQueue& queue, Env env)
    : queue_(queue),
      env_(std::move(env)),
      task_("node-backup", platform::PeriodicTask::Duration::zero(), std::chrono::seconds(1),
            [this] { return Pass(); }) {}

BackupWorker::~BackupWorker() { Stop(); }

void BackupWorker::Stop() {
  stop_.request_stop();
  task_.Stop();
  Drain();
}

void BackupWorker::Drain() {
  std::list<Backup> running;
  {
    const std::lock_guard lock(mu_);
    running.splice(running.end(), backups_);
  }
  for (Backup& b : running) {
    if (b.thread.joinable()) b.thread.join();
  }
}

void BackupWorker::Reap() {
  std::list<Backup> done;
  {
    const std::lock_guard lock(mu_);
    for (auto it = backups_.begin(); it != backups_.end();) {
      const auto next = std::next(it);
      if (it->done) done.splice(done.end(), backups_, it);
      it = next;
    }
  }
  // Joined outside the lock: a finished thread may still be on its way out.
  for (Backup& b : done) b.thread.join();
}

platform::PeriodicTask::Duration BackupWorker::Pass() {
  Reap();
  {
    std::unique_lock lock(mu_);
    const bool free = ended_.wait(lock, stop_.get_token(), [this] {
      return std::count_if(backups_.begin(), backups_.end(), [](const Backup& b) {
               return !b.done;
             }) < static_cast<std::ptrdiff_t>(kBackupsAtOnce);
    });
    if (!free) return platform::PeriodicTask::kEnd;
  }
  std::optional<std::string> serial = queue_.Receive(stop_.get_token());
  if (!serial) return platform::PeriodicTask::kEnd;
  const std::lock_guard lock(mu_);
  Backup& b = backups_.emplace_back();
  try {
    b.thread = std::jthread([this, &b, serial = std::move(*serial)] {
      platform::NameThisThread("node-backup-sn");
      (void)gavel::Catch([&] { (void)backupDeletedNode(serial, env_()); });
      {
        const std::lock_guard done(mu_);
        b.done = true;
      }
      ended_.notify_all();
    });
  } catch (...) {
    backups_.pop_back();
    throw;
  }
  return platform::PeriodicTask::Duration::zero();
}

}  // namespace vantor
