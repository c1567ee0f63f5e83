// "/api/telemetry": gateways at trusted addresses (without a token), network owners and
// privileged users (with one) post a node's AP and MCU telemetry as base64 TLV data. The
// request decodes the report, appends its MCU link frames to the node's raw frame file of
// the day and queues the report's records; one committer task stores each queued report in
// one transaction, after the reply. A raw-log janitor removes frame files older than 7 days.
//
// declare runs during program initialisation, before the server starts and before the
// configuration is loaded; it raises std::logic_error when the path is already mounted. The
// process's committer and janitor are tasks of the service's start-up list, started right
// after the declarations; the committer opens the shared pool at its first entry and the
// janitor reads the upload store's setting at its first pass. Reports still queued when the
// process ends are lost.
//
// Each committer and janitor instance owns one task, built stopped, and stops it when
// destroyed; tests make as many as they like.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "platform/channel/channel.h"
#include "platform/clock/clock.h"
#include "platform/http/mux.h"
#include "platform/task/periodic.h"
#include "platform/task/worker.h"
#include "tabula/tabula.h"
#include "telemetry/rec.h"
#include "tiller/param/checker.h"

namespace vantor::api_telemetry {

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The raw frame files' folder, the upload store's "wbl2c": written by the requests, pruned
// by the janitor, moved into deleted-node archives. Call after the configuration is loaded.
std::filesystem::path RawLogDir();

// The bytes a base64 argument stands for; shown (JSON, "%v") as their base64 text.
struct Bytes {
  std::string data;
  platform::Json ToJson() const;
};

// The checker of "ap" and "mp": padded standard base64, line breaks skipped. Replaces the
// text by its Bytes; refuses a text that is not base64 or stands for no bytes with "value is
// empty or not valid BASE64".
tiller::param::CheckResult CheckBase64(const std::string& text);

// The commit queue: one entry per report (its AP records, then its MCU records).
using Queue = platform::Channel<telemetry::Recs>;
inline constexpr std::size_t kQueueEntries = 8;

// Stores one entry in one transaction on db, its records in order (as multi-row upserts,
// telemetry::Commit); a record the database refuses rolls the whole entry back. A failure (also
// one to begin the transaction) is reported with its stack and returned; nothing raises.
gavel::Error StoreEntry(tabula::DB& db, const telemetry::Recs& recs);

// The committer "tele-commit": one task that takes the queue's entries in order and stores
// each with StoreEntry. The pool is asked for at each entry; what that raises drops the entry
// (reported). Stop (or destruction) ends the task once the entry in hand is stored; entries
// still queued stay in the queue. The queue must outlive the committer.
class Committer {
 public:
  using Pool = std::function<tabula::DB&()>;

  Committer(Queue& queue, Pool db);

  void Start() { worker_.Start(); }
  void Stop() { worker_.Stop(); }

 private:
  platform::Worker worker_;
};

// The process's committer on the commit queue and the shared pool.
std::unique_ptr<Committer> NewCommitter();

// One pass of the raw-log janitor over dir (the upload store's "wbl2c"): in each of its
// sub-directories (one per serial), removes every entry last modified more than 7 days
// before now; a failed removal (a non-empty directory) is ignored. Files directly in dir and
// the serial directories themselves stay. A missing dir is a quiet pass; another listing or
// time-reading failure raises.
void cleanRawLogs(const std::filesystem::path& dir, platform::Clock::TimePoint now);

// The raw-log janitor "rawlog-janitor", built stopped: a pass 60 s after its start and then
// every 60 s; a pass's failure is reported and the task goes on. The directory is asked for at
// the first pass and then kept. Whoever starts it owns it and stops it; clock must outlive it.
std::unique_ptr<platform::PeriodicTask> NewRawLogJanitor(
    std::function<std::filesystem::path()> dir,
    const platform::Clock& clock = platform::SystemClock());
// The process's janitor on the upload store's "wbl2c".
std::unique_ptr<platform::PeriodicTask> NewRawLogJanitor();

}  // namespace vantor::api_telemetry
