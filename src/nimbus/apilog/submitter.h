// The road of API-call records from the request that made them to the collector: the
// record hook puts sampled records on a queue of 256; one submitter task gathers them into
// batches of up to 128 and flushes a batch when it is full, when its oldest record is more
// than a second old as the next record arrives, or at the next tick of a one-second ticker;
// a small fixed set of poster tasks POSTs flushed batches to "http://<collector>/api/submit".
//
// Posting is bounded: when every poster is busy and the backlog of waiting batches is full,
// a flushed batch is dropped and the drop logged, so a slow collector costs records, never
// threads or memory. A failed post is logged through gavel's Catch and not retried. In debug
// mode the records of unsampled calls go to the debug log instead.
//
// A Submitter is safe for concurrent use: Hook and Submit run on many request tasks at once
// (they wait while the queue is full). Its tasks ("apilog-submit", the posters
// "apilog-post" and the ticker "apilog-tick") are built stopped; Start runs them, Stop (and
// the destructor) ends them for good, and records not yet posted are lost. Whoever starts it
// stops it (the service's task list). Nothing here raises.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/apilog/record.h"
#include "platform/channel/channel.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "platform/task/worker.h"
#include "tiller/trace.h"

namespace nimbus::apilog {

inline constexpr std::size_t kQueueSize = 256;
inline constexpr std::size_t kBatchSize = 128;
inline constexpr std::int64_t kMaxAgeNanos = 1'000'000'000;

struct Options {
  std::string collector;  // host and port of the collector
  bool debug = false;     // write unsampled records to the debug log
  // The clock of LoggedNano and of the age of a batch; null: the system clock. Not owned; it
  // outlives the submitter.
  const platform::Clock* clock = nullptr;
  // Period of the flush ticker; zero: no ticker (flushes then come from Tick).
  std::chrono::milliseconds tick{1000};
  std::size_t posters = 4;                  // tasks posting batches at the same time
  std::size_t backlog = 8;                  // flushed batches waiting for a poster (at least 1)
  std::chrono::milliseconds timeout{3000};  // of one post
  // Where unsampled records go in debug mode; null: a debug-only log writer.
  std::shared_ptr<gavel::Writer> debug_writer;
};

using Batch = std::vector<Record>;

class Submitter {
 public:
  explicit Submitter(Options options);
  ~Submitter();

  void Start();
  // Closes the queues and ends the tasks; hooks waiting for room return false.
  void Stop();
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // The record hook: builds the record of a finished request; queues it when the trace is
  // sampled (flags not 0), else writes it to the debug log in debug mode, else drops it.
  void Hook(const tiller::TraceContext& trace);
  // Queues a record, waiting while the queue is full; false once the submitter is stopping.
  bool Submit(Record record);
  // Flushes the current batch when it holds records, as a tick of the ticker does.
  void Tick();
  // Returns when every record and tick handed in before has been batched and flushed
  // batches handed to the posters (or dropped).
  void Drain();
  // As Drain, and also waits until every handed-over batch has been posted or has failed.
  void Sync();
  // The submitter's clock, in nanoseconds since the epoch.
  std::int64_t Now() const;

 private:
  struct TickMark {
    bool timer = false;  // from the ticker, which keeps at most one tick queued
  };
  struct SyncMark {
    std::shared_ptr<std::promise<void>> done;
  };
  using Item = std::variant<Record, TickMark, SyncMark>;

  // Emptied batches with room for kBatchSize, reused across posts.
  class Pool {
   public:
    Batch Take();
    void Give(Batch batch);

   private:
    std::mutex mu_;
    std::vector<Batch> idle_;
  };

  void RunSubmitter(std::stop_token stop);
  void TickPass();
  void RunPoster(std::stop_token stop);
  void Handle(Item& item, Batch& batch);
  void Flush(Batch& batch);
  void Post(const Batch& batch) const;

  const Options opt_;
  const platform::Clock& clock_;
  const std::string url_;
  std::shared_ptr<gavel::Writer> debug_writer_;

  platform::Channel<Item> queue_{kQueueSize};
  platform::Channel<Batch> ready_;  // flushed batches; only the submitter sends
  Pool pool_;
  std::atomic<bool> tick_queued_{false};

  std::mutex mu_;  // guards posting_
  std::condition_variable posted_;
  std::size_t posting_ = 0;  // batches handed to the posters and not yet done

  // Last, so that the tasks end before what they use goes away.
  std::vector<std::unique_ptr<platform::Worker>> posters_;
  platform::Worker submitter_;
  std::unique_ptr<platform::PeriodicTask> ticker_;  // null without a tick
};

// Makes a submitter for the collector, built stopped.
std::shared_ptr<Submitter> NewSubmitter(std::string collector, bool debug);
// The record hook that feeds sub, for the framework's post-response trace function; it
// keeps the submitter alive.
tiller::PostResponseTrace Logger(std::shared_ptr<Submitter> sub);

}  // namespace nimbus::apilog
