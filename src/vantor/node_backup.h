// Deleted-node backups: when a node is deleted, its telemetry records, its two statistics
// tables and its raw frame files move into one ZIP archive in the backup folder's "deleted"
// directory, and leave the database and the upload store.
//
// The node API puts each deleted serial into the backup queue (room for 8; a sender waits
// while it is full). The backup worker takes the serials out and starts a backup task per
// serial, so it never waits for a backup and backups run side by side. A backup reads and
// deletes the rows in one transaction, writes the archive and commits only once the archive
// is written, closed and on disk with its name; raw frame files are removed only after that
// commit, so a failed backup leaves every row and file where it was, and no archive. It
// deletes exactly the rows it archived: rows that the node still sends meanwhile stay in
// their tables. Rows pass into the archive a chunk at a time, so a backup's memory does not
// grow with the node's rows: besides the ids, only each member's text is kept, in a file
// without a name in the archives' folder, until the archive closes. Failures are logged,
// never raised to anyone.
//
// Thread-safety: backupDeletedNode is safe for concurrent use (one transaction each; an
// archive name is claimed by an exclusive create). A BackupWorker's Start, Stop and the
// task's RunPass are for its owner alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "gavel/gavel.h"
#include "platform/channel/channel.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "tabula/tabula.h"

namespace vantor {

using BackupQueue = platform::Channel<std::string>;
inline constexpr std::size_t kBackupQueueEntries = 8;
// Each backup holds a pooled connection for its whole transaction: a burst of deletions must
// leave the pool to the requests.
inline constexpr std::size_t kBackupsAtOnce = 4;

// The process's backup queue, made at its first use.
BackupQueue& backupQueue();

// What a backup needs of the service around it.
struct BackupEnv {
  tabula::DB* db = nullptr;
  std::filesystem::path dir;     // the archives' folder: back_dir/deleted (never created here)
  std::filesystem::path rawDir;  // the raw frame files: the upload store's "wbl2c"
  const platform::Clock* clock = &platform::SystemClock();
};

// The environment of the running service: the shared pool, back_dir's "deleted" and the raw
// frame folder. Call after the configuration is loaded; raises when the pool cannot open.
BackupEnv SharedBackupEnv();

// The file name of an archive of serial begun at local time t: "<serial>-YYYYMMDD_HHMMSS"
// plus "-<n>" for n > 0, plus ".zip". "/" and NUL in the serial become "_".
std::string ArchiveName(std::string_view serial, platform::Clock::TimePoint t, int n = 0);

// One backup of serial: the archive with the members "telemetry.json", "stats_status.json",
// "stats_traffic.json" (each only when the serial has rows there) and "logs/<file>" for each
// file of the serial's raw frame directory in name order; Deflate, no modification times.
// Returns none, or the failure (logged with its stack); after a failure every row and raw
// file stays, and nothing of the archive is left in env.dir.
gavel::Error backupDeletedNode(const std::string& serial, const BackupEnv& env);

// The backup worker: a periodic task whose every pass takes one serial from the queue
// (waiting while it is empty) and starts its backup on a thread of its own; while
// kBackupsAtOnce backups run, a pass first waits for one of them to end. The environment
// is asked for at each backup, so the worker may start before the configuration is loaded.
// Stop (and the destructor) ends the task and then waits for the backups in progress.
class BackupWorker {
 public:
  using Env = std::function<BackupEnv()>;

  BackupWorker(BackupQueue& queue, Env env);
  ~BackupWorker();
  BackupWorker(const BackupWorker&) = delete;
  BackupWorker& operator=(const BackupWorker&) = delete;

  void Start() { task_.Start(); }
  void Stop();
  // The task, for tests that drive a pass on their own thread.
  platform::PeriodicTask& Task() { return task_; }
  // Waits until every backup started so far has ended.
  void Drain();

 private:
  struct Backup {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };
  platform::PeriodicTask::Duration Pass();
  void Reap();

  BackupQueue& queue_;
  const Env env_;
  std::stop_source stop_;              // ends a pass that waits for a serial
  std::mutex mu_;                      // guards backups_ and each Backup's done
  std::condition_variable_any ended_;  // a backup has ended
  std::list<Backup> backups_;
  platform::PeriodicTask task_;  // last: stopped before the members it uses go
};

}  // namespace vantor
