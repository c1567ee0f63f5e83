#include "nimbus/apilog/submitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "osprey/log.h"
#include "support/capture.h"
#include "support/standin/standin.h"

namespace nimbus::apilog {
namespace {

using platform::Json;

using Texts = support::ReportCapture;

// Keeps the log records written while it is installed.
class LogRecords : public osprey::Handler {
 public:
  void Emit(osprey::LogItem& item) override {
    std::lock_guard lock(mu_);
    mesgs_.push_back(item.Mesg);
  }
  std::vector<std::string> Mesgs() const {
    std::lock_guard lock(mu_);
    return mesgs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> mesgs_;
};

// A collector, a fake clock and a submitter without a ticker of its own: flushes come from
// records and from Tick, and Sync waits for the posts, so nothing depends on timing.
class Batching : public ::testing::Test {
 protected:
  void SetUp() override {
    gavel::SetLogWriter(reports);
    osprey::Setup(logs);
    collector.Route("POST", "/api/submit", standin::Envelope(200));
  }
  void TearDown() override {
    // The submitter goes first, while the sinks it reports to are still installed; the
    // process-wide settings are put back after it.
    sub.reset();
    osprey::Setup(nullptr);
    gavel::SetLogWriter(gavel::Stderr());
  }
  // These four options are set whatever the caller passed; others, such as posters, backlog and
  // debug, pass through. A submitter from an earlier call is destroyed by the assignment, before
  // the new one is started.
  void Make(Options opt = {}) {
    opt.collector = "127.0.0.1:" + std::to_string(collector.Port());
    opt.clock = &clock;
    opt.tick = std::chrono::milliseconds(0);
    opt.debug_writer = debug;
    sub = std::make_unique<Submitter>(std::move(opt));
    sub->Start();
  }
  Record Rec(std::string path) {
    Record r;
    r.APIPath = std::move(path);
    r.LoggedNano =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
            .count();
    return r;
  }
  // The sizes of the batches posted so far, in order.
  std::vector<std::size_t> Posted() const {
    std::vector<std::size_t> sizes;
    for (const standin::Recorded& r : collector.Requests())
      sizes.push_back(platform::ParseJson(r.body).size());
    return sizes;
  }

  standin::Server collector;
  platform::TestClock clock{platform::FromUnixS(1000)};
  std::shared_ptr<Texts> reports = std::make_shared<Texts>();
  std::shared_ptr<Texts> debug = std::make_shared<Texts>();
  std::shared_ptr<LogRecords> logs = std::make_shared<LogRecords>();
  std::unique_ptr<Submitter> sub;
};

TEST_F(Batching, FullBatchAtOnceRestAtTheTick) {
  Make();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sub->Submit(Rec("/r/" + std::to_string(i))));
  sub->Sync();
  // The first 128 records fill a batch, which goes out without a Tick; the other 72 stay in the
  // open batch.
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{128}));
  sub->Tick();
  sub->Sync();
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{128, 72}));
  sub->Tick();  // an empty batch is not posted
  sub->Sync();
  EXPECT_EQ(collector.RequestCount(), 2u);

  // Every record once, in order.
  std::vector<std::string> paths;
  for (const standin::Recorded& r : collector.Requests())
    for (const Json& rec : platform::ParseJson(r.body)) paths.push_back(rec["api_path"]);
  ASSERT_EQ(paths.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(paths[i], "/r/" + std::to_string(i));
}

TEST_F(Batching, OldestRecordAgeFlushesOnTheNextRecord) {
  Make();
  sub->Submit(Rec("/a"));
  clock.Advance(std::chrono::nanoseconds(kMaxAgeNanos));  // exactly a second: not yet
  sub->Submit(Rec("/b"));
  sub->Sync();
  EXPECT_TRUE(Posted().empty());
  // The age limit must be passed, not just reached: /b joined the batch while /a was exactly
  // kMaxAgeNanos old, and one nanosecond more makes /c send all three.
  clock.Advance(std::chrono::nanoseconds(1));
  sub->Submit(Rec("/c"));  // the batch, this record included, goes out
  sub->Sync();
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{3}));
  sub->Submit(Rec("/d"));  // a fresh batch starts young
  sub->Sync();
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{3}));
}

TEST_F(Batching, PostRequest) {
  Make();
  Record r = Rec("/api/x");
  r.UserAgent = "<&>";
  sub->Submit(r);
  sub->Tick();
  sub->Sync();
  const std::vector<standin::Recorded> posts = collector.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/api/submit");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/octet-stream");
  // Compared with the encoder's own output, so the test covers what is sent, including characters
  // that some JSON writers escape.
  EXPECT_EQ(posts[0].body, EncodeBatch({r}));
  EXPECT_EQ(reports->Text(), "");
}

TEST_F(Batching, FailedPostsAreLoggedNotResent) {
  standin::ClosedPort closed;
  struct Case {
    std::string name;
    standin::Answer answer;
    std::string want;  // in the failure report
  };
  // The cases fail at different depths: the HTTP status, a body that is no envelope, and an error
  // code inside the envelope. A code without a message is reported with the standard text for 500.
  const std::vector<Case> cases = {
      {"status", standin::Status(503, "busy"), "503 Service Unavailable"},
      {"not envelope", standin::NotEnvelope(), "parse"},
      {"code", standin::Envelope(500, nullptr, "collector full"), "collector full"},
      {"code without message", standin::Envelope(500), "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collector.ClearRequests();
    collector.Route("POST", "/api/submit", c.answer);
    reports->Clear();
    Make();
    sub->Submit(Rec("/x"));
    sub->Tick();
    sub->Sync();
    // A second Tick would send the record again if the failed batch had been kept; the count must
    // stay 1.
    sub->Tick();
    sub->Sync();
    EXPECT_EQ(collector.RequestCount(), 1u);
    EXPECT_NE(reports->Text().find(c.want), std::string::npos) << reports->Text();
  }
  // Unreachable collector: the transport error.
  reports->Clear();
  // Built by hand, because Make would overwrite the address with that of the running collector.
  Options opt;
  opt.collector = "127.0.0.1:" + std::to_string(closed.Port());
  opt.tick = std::chrono::milliseconds(0);
  sub = std::make_unique<Submitter>(opt);
  sub->Start();
  sub->Submit(Rec("/x"));
  sub->Tick();
  sub->Sync();
  EXPECT_NE(reports->Text(), "");
}

// Posting never grows past its posters and backlog: with the one poster held by the
// collector and the one backlog place taken, the next batch is dropped and logged.
TEST_F(Batching, BusyPostersDropAndLog) {
  // Handshake under mu: the collector sets entered when a post arrives, then waits until the test
  // sets open. The wait releases mu, so the test can lock it meanwhile, and since open stays true,
  // later posts pass straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  collector.Route("POST", "/api/submit", [&](const standin::Recorded&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return standin::Envelope(200);
  });
  Options opt;
  opt.posters = 1;
  opt.backlog = 1;
  Make(opt);
  sub->Submit(Rec("/1"));
  sub->Tick();
  {
    // Without this wait /1 might still hold the one backlog place when /2 comes, and /2 would be
    // dropped instead.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  sub->Submit(Rec("/2"));
  sub->Tick();  // waits in the backlog
  sub->Submit(Rec("/3"));
  sub->Submit(Rec("/3"));
  sub->Tick();  // no room: dropped
  // Not Sync, which waits for the posts and could not return while the collector holds the poster.
  sub->Drain();
  EXPECT_EQ(logs->Mesgs(),
            (std::vector<std::string>{"apilog: every poster busy, dropped a batch of 2 records"}));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  sub->Sync();
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{1, 1}));
  sub->Submit(Rec("/4"));  // room again
  sub->Tick();
  sub->Sync();
  EXPECT_EQ(Posted(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST_F(Batching, HookQueuesSampledAndLogsUnsampledInDebugMode) {
  platform::http::Request req;
  req.method = "GET";
  req.path = "/api/x";
  tiller::TraceContext trace;
  trace.Request = &req;
  trace.TraceId = std::string(32, 'a');
  trace.SpanId = std::string(16, 'b');

  for (const bool dbg : {false, true}) {
    SCOPED_TRACE(dbg);
    collector.ClearRequests();
    debug->Clear();
    Options opt;
    opt.debug = dbg;
    Make(opt);
    trace.Flags = 0;
    sub->Hook(trace);
    trace.Flags = 1;
    sub->Hook(trace);
    trace.Flags = 0x80;  // any flag counts as sampled
    sub->Hook(trace);
    sub->Tick();
    sub->Sync();
    ASSERT_EQ(Posted(), (std::vector<std::size_t>{2}));
    const Json posted = platform::ParseJson(collector.Requests()[0].body);
    EXPECT_EQ(posted[0]["traceparent"], "00-" + trace.TraceId + "-" + trace.SpanId + "-01");
    EXPECT_EQ(posted[1]["logged_nano"], 1'000'000'000'000);  // the test clock's 1000 s
    if (dbg) {
      // The unsampled trace is the one whose traceparent ends in 00; it is written here as
      // indented JSON and not posted.
      const std::string text = debug->Text();
      EXPECT_TRUE(text.starts_with("{\n    \"traceparent\": \"00-")) << text;
      EXPECT_NE(text.find("-00\",\n"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("}\n"));
    } else {
      EXPECT_EQ(debug->Text(), "");
    }
  }
}

TEST_F(Batching, StopsWithRecordsPending) {
  Options opt;
  opt.tick = std::chrono::milliseconds(1000);
  Make(opt);
  // Ten records stay far below the 128 that fill a batch, so the batch is still open when the
  // submitter is destroyed.
  for (int i = 0; i < 10; ++i) sub->Submit(Rec("/x"));
  sub.reset();  // returns without posting the open batch
  EXPECT_EQ(collector.RequestCount(), 0u);
}

}  // namespace
}  // namespace nimbus::apilog
