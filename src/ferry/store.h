// The storage side of the upload handler: each chunk is written into the work directory of
// its token and checked, the first missing chunk is found, complete sets are joined into the
// store by one process-wide merge task, the verify step confirms or discards a joined file,
// and RateCtl limits how many requests of one token run at once.
//
// Layout (every name a single path component, numbers in decimal):
//   work directory   Queue/<token>
//   chunk file       <work directory>/<name>.chunk_<idx>_of_<cnt>
//   temporary chunk  <chunk file>.tmp-<tag>, the tag of one write's own, locked (flock) by
//                    its writer until it takes the chunk's place
//   pin              <work directory>/.pin-<tag>-<idx>, a link to a chunk while a join reads it
//   store directory  Store, or Store/<token> when Iso is set and the token is not empty
//   stored file      <store directory>/<name>
//   waiting file     <stored file>.chunk_1_of_1                     (verify mode)
//   join file        <store directory>/.<name>
//
// Thread-safety: ChunkStore is immutable after construction and Recv may run on any number
// of request threads at once; chunks of one token written in parallel, the same chunk
// included, are published by rename, so a scan only ever sees whole chunks. Joins run one at
// a time on the merge task. No clean-up removes a temporary whose writer holds it, and a join
// removes only the chunks it joined: a write that completes a set again, while or after the
// set is joined, has the set joined again, so the stored file ends as the last complete one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ferry/config.h"
#include "platform/channel/channel.h"
#include "platform/task/periodic.h"
#include "platform/task/worker.h"

namespace ferry {

// A file part of a multipart body spilled to disk while the body was read, with its size and
// lower-case hexadecimal MD5 taken in the same pass. The file is removed when the value is
// destroyed unless the chunk writer has moved it into place. Move-only.
class Spill {
 public:
  Spill() = default;
  Spill(std::string path, std::int64_t size, std::string md5)
      : path_(std::move(path)), size_(size), md5_(std::move(md5)) {}
  Spill(Spill&& o) noexcept { *this = std::move(o); }
  Spill& operator=(Spill&& o) noexcept;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill() { Remove(); }

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }
  const std::string& md5() const { return md5_; }
  // Forgets the file (it has been renamed away).
  void Release() { path_.clear(); }
  void Remove();

 private:
  std::string path_;
  std::int64_t size_ = 0;
  std::string md5_;
};

// Writes one file part into a new file of dir (created 0666 before the mask) and takes its
// size and MD5 on the way. Raises when the file cannot be created or written; a writer that
// is destroyed without Finish removes its file. Not thread-safe.
class SpillWriter {
 public:
  explicit SpillWriter(const std::string& dir);
  ~SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  void Write(std::string_view bytes);
  Spill Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the bytes of one chunk come from. kNone: a status or verify query.
struct ChunkSource {
  enum class Kind { kNone, kSpill, kBody, kText };
  Kind kind = Kind::kNone;
  Spill spill;                                          // kSpill
  std::function<std::size_t(char*, std::size_t)> read;  // kBody: 0 at the end, throws on failure
  std::string text;                                     // kText
};

// One parsed upload request.
struct UploadArgs {
  ChunkSource file;
  std::string md5;  // lower-case hexadecimal, "" when not given
  std::string token;
  std::string name;
  std::int64_t cnt = 1;
  std::int64_t idx = 1;
  std::int64_t size = 0;  // 0: not given
};

// A (code, text) outcome: the text is a decimal chunk index, "0", a reason or "".
struct Result {
  int code = 0;
  std::string text;
  bool operator==(const Result&) const = default;
};

// Whether s can name one directory entry: not empty, not "." or "..", no "/" and no NUL.
bool IsComponent(std::string_view s);

// Paths of the layout above.
std::string WorkDir(const Config& c, std::string_view token);
std::string ChunkPath(std::string_view wdir, std::string_view name, std::int64_t idx,
                      std::int64_t cnt);
std::string StoreDir(const Config& c, std::string_view token);
std::string StoredPath(std::string_view store_dir, std::string_view name);
std::string WaitingPath(std::string_view store_dir, std::string_view name);
std::string JoinPath(std::string_view store_dir, std::string_view name);

// A failure's text as an uploader may see it: each of dirs is left out where it begins a
// path in text (the longest first), so that files are named as the upload names them and no
// path of the server shows.
std::string WithoutDirs(std::string text, std::vector<std::string> dirs);

// Removes every file of dir whose name begins with name + ".chunk_", but none that its writer
// holds locked, then dir itself when it is empty. Failures are ignored.
void Cleanup(std::string_view dir, std::string_view name);

// The lower-case hexadecimal MD5 of a whole file; raises when it cannot be read.
std::string FileMd5(const std::string& path);
// The lower-case hexadecimal MD5 of bytes.
std::string TextMd5(std::string_view bytes);

// One join job and its answer. rch is a hand-over channel: exec's reply waits for the
// requester to take it.
struct MergeReply {
  std::string stat;
  int code = 0;
};
struct MergeRequest {
  std::shared_ptr<platform::Channel<MergeReply>> rch;
  std::string store;  // store directory
  std::string wdir;   // work directory
  std::string name;
  std::int64_t limit = 0;
  bool vrfy = false;
  std::int64_t cnt = 1;
};

// Joins the chunks 1..cnt of job into the stored (or waiting) file and returns the outcome:
// (200, "0") when stored, or when the work directory or the set is already gone (an earlier
// join took it), (100, first missing index) when writers have begun the set anew,
// (400, "empty upload"), (413, "file too large"), (500, failure text with the paths relative
// to the job's directories). After a join, the clean-up removes the chunks joined, never one
// that a write has put in their place since, and what Cleanup removes. Never raises.
MergeReply Exec(const MergeRequest& job);

// The process-wide merge queue (a hand-over channel), read by the merge task. Safe to call
// from any thread.
platform::Channel<MergeRequest>& MergeQueue();
// The merge task "upload-merge" on MergeQueue(): takes jobs one at a time and answers each on
// its reply channel. Owned by the package for the process's life and built stopped; whoever
// starts it stops it (the service's task list). A send to the queue waits until it runs.
platform::Worker& MergeWorker();

// Per-token admission: at most `limit` requests of one token at a time. Add and Del are safe
// for concurrent use (one lock over the map). Its janitor task "upload-rate", owned by the
// value and built stopped, forgets every 60 s each token last admitted more than 600 s
// before now; whoever starts it stops it, and the destructor does in any case. clock gives
// seconds since the epoch (tests pass their own).
class RateCtl {
 public:
  using Clock = std::function<std::int64_t()>;
  static constexpr std::chrono::seconds kSweepEvery{60};
  static constexpr std::int64_t kIdleSeconds = 600;

  explicit RateCtl(std::int64_t limit, Clock clock = nullptr);
  RateCtl(const RateCtl&) = delete;
  RateCtl& operator=(const RateCtl&) = delete;

  // Counts a request of token in when fewer than `limit` run; returns whether it was
  // admitted. A refusal still refreshes the token's time.
  bool Add(const std::string& token);
  // Counts a request of token out; an unknown token is ignored.
  void Del(const std::string& token);
  // One janitor pass.
  void Sweep();
  // Requests of token counted now (0 for an unknown token).
  std::int64_t Running(const std::string& token) const;

  platform::PeriodicTask& Janitor() { return janitor_; }

 private:
  std::int64_t limit_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> users_;  // running, last add
  platform::PeriodicTask janitor_;  // last: stopped before the members it reads go
};

// The chunk store of one handler. log receives the text of every failure the store stops;
// pause is the wait between looks for a joined file (the real sleep by default); merge hands
// a join job over and returns its reply (by default through MergeQueue).
class ChunkStore {
 public:
  using Log = std::function<void(const std::string&)>;
  using Pause = std::function<void(std::chrono::milliseconds)>;
  using Merge = std::function<MergeReply(MergeRequest)>;
  static constexpr int kLooks = 600;
  static constexpr std::chrono::milliseconds kLookEvery{100};

  ChunkStore(const Config& cfg, Log log, Pause pause = nullptr, Merge merge = nullptr);

  // Stores one chunk or answers a status or verify query. A failure while storing is logged
  // and answered (500, "") or, for the body cap, (413, "read limit exceeded"), and discards
  // every chunk of the name received so far. Never raises.
  Result Recv(UploadArgs& a) const;

 private:
  Result WriteChunk(UploadArgs& a, const std::string& wdir, bool* stored) const;
  Result Query(const UploadArgs& a, const std::string& wdir) const;
  bool AwaitFile(const std::string& path) const;

  const Config& cfg_;
  Log log_;
  Pause pause_;
  Merge merge_;
};

}  // namespace ferry
