/*
 * Moves records through two bounded channels: callers send to queue_, one submitter task gathers a
 * batch and flushes it to ready_, and posters take batches from there and post them. Ticks and
 * sync marks travel through queue_ as well, so they are handled in order with the records. The
 * counter posting_ links Flush and the posters to Sync, and emptied batches return through the
 * pool.
 */
#include "nimbus/apilog/submitter.h"

#include <algorithm>
#include <utility>

#include "base/printf/printf.h"
#include "osprey/log.h"
#include "osprey/writer.h"
#include "platform/http_client/http_client.h"
#include "tiller/reply.h"

namespace nimbus::apilog {
namespace {

// Enough for the current batch, every poster's and the backlog; more are freed.
constexpr std::size_t kMaxIdleBatches = 16;

}  // namespace

Batch Submitter::Pool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Batch b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  // Allocated outside the lock, so other tasks need not wait for it.
  Batch b;
  b.reserve(kBatchSize);
  return b;
}

void Submitter::Pool::Give(Batch batch) {
  // Clearing a vector keeps its capacity, which is what makes reuse worthwhile. It happens before
  // the lock because destroying up to 128 records takes time.
  batch.clear();
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleBatches) idle_.push_back(std::move(batch));
}

Submitter::Submitter(Options options)
    : opt_(std::move(options)),
      clock_(opt_.clock != nullptr ? *opt_.clock : platform::SystemClock()),
      url_(platform::Sprintf("http://%s/api/submit", opt_.collector)),
      debug_writer_(opt_.debug_writer),
      ready_(std::max<std::size_t>(1, opt_.backlog)),
      submitter_("apilog-submit", [this](std::stop_token st) { RunSubmitter(st); }) {
  if (!debug_writer_) debug_writer_ = osprey::NewWriter(osprey::WithWriterDebugMode(true));
  const std::size_t posters = std::max<std::size_t>(1, opt_.posters);
  posters_.reserve(posters);
  for (std::size_t i = 0; i < posters; ++i) {
    posters_.push_back(std::make_unique<platform::Worker>(
        "apilog-post", [this](std::stop_token st) { RunPoster(st); }));
  }
  if (opt_.tick.count() > 0) {
    ticker_ = std::make_unique<platform::PeriodicTask>(
        "apilog-tick", opt_.tick, platform::PeriodicTask::Every{opt_.tick}, [this] { TickPass(); });
  }
}

Submitter::~Submitter() { Stop(); }

// Starts from the far end of the path, so each stage finds its receiver running.
void Submitter::Start() {
  for (auto& p : posters_) p->Start();
  submitter_.Start();
  if (ticker_) ticker_->Start();
}

// The ticker ends first so that it queues nothing more. Both channels are closed before any task
// is waited for, or a sender blocked on a full one could hold up the stop. The destructor calls
// this again after an explicit Stop, so every step must bear repeating.
void Submitter::Stop() {
  if (ticker_) ticker_->Stop();
  queue_.Close();  // releases hooks waiting for room
  ready_.Close();
  submitter_.Stop();
  for (auto& p : posters_) p->Stop();
}

std::int64_t Submitter::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void Submitter::Hook(const tiller::TraceContext& trace) {
  if (trace.Flags == 0 && !opt_.debug) return;  // dropped: not worth building
  Record rec = NewRecord(trace, Now());
  if (trace.Flags != 0) {
    Submit(std::move(rec));
    return;
  }
  debug_writer_->Write(DebugText(rec));
}

bool Submitter::Submit(Record record) { return queue_.Send(std::move(record)); }

void Submitter::Tick() { queue_.Send(TickMark{}); }

// Sends a mark behind everything queued so far; the single submitter task reaches it only after
// handling the rest. The mark does not flush, so a partly filled batch stays with the submitter:
// call Tick first to have it posted too. The promise is shared so that it outlives this call while
// set_value finishes.
void Submitter::Drain() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (!queue_.Send(SyncMark{done})) return;
  f.wait();
}

void Submitter::Sync() {
  // Must come before the wait, because posting_ is raised only when the submitter flushes.
  Drain();
  std::unique_lock lock(mu_);
  posted_.wait(lock, [&] { return posting_ == 0; });
}

void Submitter::TickPass() {
  // A full queue means records are flowing and their ages flush the batch.
  if (!tick_queued_.exchange(true) && !queue_.TrySend(TickMark{true})) tick_queued_ = false;
}

void Submitter::RunSubmitter(std::stop_token stop) {
  // Local to the one submitter task, so it needs no lock.
  Batch batch = pool_.Take();
  while (std::optional<Item> item = queue_.Receive(stop)) {
    gavel::Catch([&] { Handle(*item, batch); });
  }
}

void Submitter::Handle(Item& item, Batch& batch) {
  if (Record* rec = std::get_if<Record>(&item)) {
    batch.push_back(std::move(*rec));
    // The age is that of the first record in the batch. If it was logged at 5.0 s and the next is
    // handled at 6.2 s, the age of 1.2 s exceeds the limit and both are flushed.
    if (batch.size() >= kBatchSize || Now() - batch.front().LoggedNano > kMaxAgeNanos) Flush(batch);
  } else if (const TickMark* tick = std::get_if<TickMark>(&item)) {
    if (tick->timer) tick_queued_ = false;
    if (!batch.empty()) Flush(batch);
  } else {
    std::get<SyncMark>(item).done->set_value();
  }
}

void Submitter::Flush(Batch& batch) {
  // Puts an empty batch in place at once, so the caller can go on filling it whichever way this
  // method ends.
  Batch full = std::exchange(batch, pool_.Take());
  // The submitter is the only sender, so room seen here is still there for the send.
  if (ready_.Len() >= ready_.Cap()) {
    const std::size_t n = full.size();
    pool_.Give(std::move(full));
    osprey::Log("apilog: every poster busy, dropped a batch of {{count}} records", "count", n,
                "collector", opt_.collector);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Counted before the send: a quick poster could otherwise finish first and take the unsigned
    // counter below zero.
    ++posting_;
  }
  if (!ready_.Send(std::move(full))) {  // closed: the submitter is stopping
    std::lock_guard lock(mu_);
    --posting_;
    posted_.notify_all();
  }
}

void Submitter::RunPoster(std::stop_token stop) {
  while (std::optional<Batch> batch = ready_.Receive(stop)) {
    // A failed post ends in this Catch, so the batch still returns to the pool and the count still
    // drops, which Sync relies on.
    gavel::Catch([&] { Post(*batch); });
    pool_.Give(std::move(*batch));
    std::lock_guard lock(mu_);
    --posting_;
    posted_.notify_all();
  }
}

void Submitter::Post(const Batch& batch) const {
  platform::http_client::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body = EncodeBatch(batch);
  req.deadline = platform::http_client::Clock::now() + opt_.timeout;
  platform::http_client::Response resp;
  gavel::Assert(platform::http_client::Do(req, resp));
  if (resp.status != 200) {
    gavel::Raise(resp.status_text.empty() ? platform::Sprintf("%d", resp.status)
                                          : resp.status_text);
  }
  // The collector answers with a reply of its own, so HTTP status 200 is not enough: a Code of 500
  // in the body also counts as a failure.
  tiller::Reply reply;
  gavel::Assert(reply.UnmarshalJSON(resp.body));
  if (reply.Code != 200) {
    const std::string mesg = reply.Mesg();
    gavel::Raise(mesg.empty() ? reply.Error() : mesg);
  }
}

std::shared_ptr<Submitter> NewSubmitter(std::string collector, bool debug) {
  Options opt;
  opt.collector = std::move(collector);
  opt.debug = debug;
  return std::make_shared<Submitter>(std::move(opt));
}

tiller::PostResponseTrace Logger(std::shared_ptr<Submitter> sub) {
  return [sub = std::move(sub)](const tiller::TraceContext& trace) { sub->Hook(trace); };
}

}  // namespace nimbus::apilog
