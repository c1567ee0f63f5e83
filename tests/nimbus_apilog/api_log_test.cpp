/*
 * Checks the API log from its filter list to the batch a collector receives. Init validates and
 * compiles the filters, Sampler turns them into a function giving 1 or 0 for a request, and Start
 * installs sampling and a post-response hook in the framework and returns the submitter. Init has
 * to come first, as Sampler throws without it. An empty logger text switches recording off, which
 * skips the filter checks and leaves earlier hooks alone. Requests are driven through ApiOnEnter
 * and ApiOnExit, without a running API server.
 */
#include "nimbus/apilog/api_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"
#include "support/standin/standin.h"
#include "tiller/reply.h"

namespace nimbus {
namespace {

ApiLogFilter F(std::string subj, std::string expr, double rate, bool fold = false) {
  ApiLogFilter f;
  f.Subj = std::move(subj);
  f.Expr = std::move(expr);
  f.Rate = rate;
  f.Fold = fold;
  return f;
}

TEST(ApiLogInit, CompilesAndChecksEntries) {
  struct Case {
    std::string logger;
    std::vector<ApiLogFilter> filters;
    std::string want;  // the error text, "" for none
  };
  // The message carries the index of the first bad filter, counted from 0, so a good entry in
  // front makes it #1. Subjects pass in mixed case, and an empty one passes too. The second
  // question mark is escaped because two of them before an apostrophe form a trigraph in older C++
  // modes.
  const std::vector<Case> cases = {
      {"", {F("host", "a..b", 1)}, ""},  // recording off: nothing examined
      {"c:1", {F("UA", "*curl*", 1), F("", "/api/*", 1), F("Path", "", 0)}, ""},
      {"c:1", {F("host", "*", 1)}, "ApiLog.Init(#0): invalid 'subj': host"},
      {"c:1", {F("ua", "*", 1), F("path", "a..b", 1)}, "ApiLog.Init(#1): bad pattern '..'"},
      {"c:1", {F("path", "a\\", 1)}, "ApiLog.Init(#0): dangling escape"},
      {"c:1", {F("path", "a\\x", 1)}, "ApiLog.Init(#0): cannot escape 'x'"},
      {"c:1", {F("path", "*?\?", 1)}, "ApiLog.Init(#0): bad pattern '*?\?'"},
  };
  for (const Case& c : cases) {
    ApiLog log{c.logger, c.filters};
    const gavel::Error err = log.Init();
    EXPECT_EQ(err.Text(), c.want) << c.logger << " " << c.filters.back().Expr;
  }
  ApiLog log{"c:1", {F("UA", "*", 1), F("", "*", 1)}};
  ASSERT_FALSE(log.Init());
  // Init rewrites the list in place: the subject is lower-cased, and an empty one becomes path.
  EXPECT_EQ(log.Filter[0].Subj, "ua");
  EXPECT_EQ(log.Filter[1].Subj, "path");
}

TEST(ApiLogSampler, RequiresInit) {
  ApiLog log{"c:1", {F("path", "*", 1)}};
  EXPECT_THROW(log.Sampler(false, 0.01), gavel::Failure);
}

// The extended glob as the filters use it, and the rate rules around it.
TEST(ApiLogSampler, FirstMatchingFilterSetsTheRate) {
  struct Case {
    std::vector<ApiLogFilter> filters;
    bool debug;
    std::string path, ua;
    int want;  // with a uniform draw of 0.5
  };
  // The first match decides, so /api/x at rate 1 wins over the * at rate 0 behind it. Without a
  // match the rate is the default, or 1 in debug mode. A dot stands for a character unless it is
  // escaped, and letter case counts unless Fold is set.
  const std::vector<Case> cases = {
      {{}, false, "/api/x", "", 0},  // default rate 0.01
      {{}, true, "/api/x", "", 1},   // debug starts at 1
      {{F("path", "/api/*", 0.6)}, false, "/api/x", "", 1},
      {{F("path", "/api/*", 0.4)}, false, "/api/x", "", 0},
      {{F("path", "/api/*", 0)}, true, "/api/x", "", 0},  // a match wins in debug mode too
      {{F("path", "/dl/*", 0)}, true, "/api/x", "", 1},
      {{F("path", "", 0), F("path", "*", 1)}, false, "/api/x", "", 0},  // empty matches all
      {{F("path", "/api/x", 1), F("path", "*", 0)}, false, "/api/x", "", 1},
      {{F("path", "/API/*", 1)}, false, "/api/x", "", 0},
      {{F("path", "/API/*", 1, true)}, false, "/api/x", "", 1},
      {{F("ua", "quill+/8?", 1)}, false, "/api/x", "quillx/81", 1},
      {{F("ua", "quill+/8?", 1)}, false, "/api/x", "quill/81", 0},  // "+" needs one character
      {{F("ua", "*/api/*", 1)}, false, "/api/x", "curl", 0},        // ua, not the path
      {{F("path", "/api/net.", 1)}, false, "/api/nets", "", 1},
      {{F("path", "/api/net\\.", 1)}, false, "/api/nets", "", 0},
      {{F("path", "*?/x*", 1)}, false, "/a/x/b/x", "", 1},
      {{F("path", "*x*xy", 1)}, false, "xxy", "", 0},  // no backtracking
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ApiLog log{"c:1", c.filters};
    ASSERT_FALSE(log.Init());
    // A fixed draw makes the result repeatable: a rate of 0.6 is above 0.5 and samples, while 0.4
    // does not.
    const tiller::TraceFlagFunc sample = log.Sampler(c.debug, 0.01, [] { return 0.5; });
    platform::http::Request r;
    r.method = "GET";
    r.path = c.path;
    if (!c.ua.empty()) r.header.Set("User-Agent", c.ua);
    EXPECT_EQ(sample(r), c.want);
  }
}

TEST(ApiLogSampler, RateIsComparedWithTheDraw) {
  ApiLog log{"c:1", {F("path", "*", 0.25)}};
  ASSERT_FALSE(log.Init());
  platform::http::Request r;
  r.path = "/";
  // The draw must lie strictly below the rate: at 0.25 a draw of 0.2499 samples and 0.25 itself
  // does not.
  for (const auto& [draw, want] :
       std::vector<std::pair<double, int>>{{0.0, 1}, {0.2499, 1}, {0.25, 0}, {0.9999, 0}}) {
    EXPECT_EQ(log.Sampler(false, 0, [d = draw] { return d; })(r), want) << draw;
  }
  ApiLog always{"c:1", {F("path", "*", 1)}};
  ASSERT_FALSE(always.Init());
  EXPECT_EQ(always.Sampler(false, 0)(r), 1);  // the real draw is below 1
}

// The framework's hooks are process-wide: each test leaves the defaults behind.
class ApiLogStart : public ::testing::Test {
 protected:
  void TearDown() override {
    tiller::WithTraceFlagFunc(nullptr);
    tiller::WithPostResponseTrace(nullptr);  // ends the submitter a test started
  }
  // Plays one call through the framework; the exit step runs just when entering accepted the
  // request.
  static void Serve(platform::http::Request& r, std::string_view route) {
    if (tiller::ApiOnEnter(r, route)) tiller::ApiOnExit(r, tiller::Reply(200));
  }
};

TEST_F(ApiLogStart, EmptyLoggerInstallsNothing) {
  // Both hooks are set beforehand, so a call counted at the end shows that Start did not replace
  // them.
  int calls = 0;
  tiller::WithPostResponseTrace([&](const tiller::TraceContext&) { ++calls; });
  tiller::WithTraceFlagFunc([](const platform::http::Request&) { return 1; });
  ApiLog log{"", {F("host", "a..b", 1)}};
  ASSERT_FALSE(log.Init());
  EXPECT_EQ(log.Start(osprey::LogConfig{}, tiller::ServiceInfo{"vantor", "", "", ""}, 0.0),
            nullptr);
  platform::http::Request r;
  r.method = "GET";
  r.path = "/api/x";
  Serve(r, "/api/x");
  EXPECT_EQ(calls, 1);  // the earlier hook and sampler are still in place
}

TEST_F(ApiLogStart, SampledCallsReachTheCollector) {
  standin::Server collector;
  collector.Route("POST", "/api/submit", standin::Envelope(200));
  ApiLog log{"127.0.0.1:" + std::to_string(collector.Port()), {F("path", "/api/hot", 1)}};
  ASSERT_FALSE(log.Init());
  // With a default rate of 0.0 just the filtered path is sampled, so one record is expected from
  // the three calls.
  const std::shared_ptr<apilog::Submitter> sub = log.Start(
      osprey::LogConfig{}, tiller::ServiceInfo{"vantor", "10.0.0.1:2273", "V1", "test"}, 0.0);
  ASSERT_NE(sub, nullptr);
  // The log hands the submitter back without leaving its start to chance: the caller starts it
  // here, before the first call is served.
  sub->Start();

  for (const char* path : {"/api/cold", "/api/hot", "/api/cold"}) {
    platform::http::Request r;
    r.method = "GET";
    r.path = path;
    Serve(r, path);
  }
  // The ticker flushes within a second; the deadline only bounds a broken run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polling ends when a request arrives or the deadline passes; in the second case the size check
  // below fails.
  while (collector.RequestCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<standin::Recorded> posts = collector.Requests();
  // ASSERT stops the test here, since the next line reads the first element.
  ASSERT_EQ(posts.size(), 1u);
  const platform::Json batch = platform::ParseJson(posts[0].body);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["api_path"], "/api/hot");
  EXPECT_EQ(batch[0]["svcaddr"], "10.0.0.1:2273");
  EXPECT_EQ(batch[0]["environ"], "test");
  tiller::WithPostResponseTrace(nullptr);  // the submitter ends while the collector still runs
}

}  // namespace
}  // namespace nimbus
