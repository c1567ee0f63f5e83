/*
 * Follows a trace record through one request: ApiOnEnter takes the ids and flags from a
 * Traceparent header or makes them, GetTraceContext finds the record again by its request, and
 * ApiOnExit completes it, shows it to the post-response hook and clears it. The tests steer this
 * through process-wide setters for the flag function, the hook and the clock, so a fixture puts
 * the defaults back around each of them. The two plain tests at the end cover the order of the
 * trace state and the random ids, which need none of those setters.
 */
#include "tiller/trace.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace tiller {
namespace {

// The hooks are process-wide: every test starts and ends with the defaults.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Null restores the default. Hooks and clocks installed below refer to locals of a test body, so
  // they must be gone before another test traces a request.
  static void Reset() {
    WithTraceFlagFunc(nullptr);
    WithPostResponseTrace(nullptr);
    WithClock(nullptr);
  }
  static platform::http::Request Get(std::string path, std::string traceparent = "") {
    platform::http::Request r;
    r.method = "GET";
    r.path = std::move(path);
    // Copied from r.path because path has been moved from by now.
    r.target = r.path;
    if (!traceparent.empty()) r.header.Set("Traceparent", traceparent);
    return r;
  }
  static bool Hex(const std::string& s, std::size_t n) {
    // The length is checked apart from the pattern, which alone would accept one hex digit or
    // more; capitals fail.
    return s.size() == n && RE2::FullMatch(s, "[0-9a-f]+");
  }
};

TEST_F(Trace, TraceparentHeader) {
  struct Case {
    std::string header;
    int flag;  // what the trace-flag function says
    bool taken;
    std::string trace_id, parent;
    std::uint8_t flags;
  };
  const std::string id = "4BF92F3577B34DA6A3CE929D0E0E4736";
  const std::string lower = "4bf92f3577b34da6a3ce929d0e0e4736";
  // A header that is taken also decides the flags, against the function: 01 with a function of 0
  // gives 1, and 00 with a function of 1 gives 0. Another version, a 31-digit trace id, a trailing
  // space or a fifth field makes the whole header count as absent, and then the function's value
  // is used.
  const std::vector<Case> cases = {
      {"00-" + id + "-00F067AA0BA902B7-01", 0, true, lower, "00f067aa0ba902b7", 1},
      {"00-" + lower + "-00f067aa0ba902b7-00", 1, true, lower, "00f067aa0ba902b7", 0},
      {"00-" + lower + "-00f067aa0ba902b7-Ff", 0, true, lower, "00f067aa0ba902b7", 0xff},
      {"01-" + lower + "-00f067aa0ba902b7-01", 0, false, "", "", 0},
      {"01-" + lower + "-00f067aa0ba902b7-01", 1, false, "", "", 1},
      {"00-" + lower.substr(1) + "-00f067aa0ba902b7-01", 0, false, "", "", 0},
      {"00-" + lower + "-00f067aa0ba902b7-01 ", 0, false, "", "", 0},
      {"00-" + lower + "-00f067aa0ba902b7-01-x", 0, false, "", "", 0},
      {"", 1, false, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    WithTraceFlagFunc([flag = c.flag](const platform::http::Request&) { return flag; });
    platform::http::Request r = Get("/api/x", c.header);
    const std::shared_ptr<TraceContext> rec = ApiOnEnter(r, "/api/x");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(GetTraceContext(r), rec);
    EXPECT_EQ(rec->Flags, c.flags);
    if (c.taken) {
      EXPECT_EQ(rec->TraceId, c.trace_id);
      EXPECT_EQ(rec->ParentSpanId, c.parent);
    } else {
      EXPECT_TRUE(Hex(rec->TraceId, 32)) << rec->TraceId;
      // The version 01 rows carry a well-formed id, so this shows that the id of a refused header
      // is not kept.
      EXPECT_NE(rec->TraceId, lower);
      EXPECT_EQ(rec->ParentSpanId, "");
    }
    EXPECT_TRUE(Hex(rec->SpanId, 16)) << rec->SpanId;
    ApiOnExit(r, Reply(200));
  }
}

TEST_F(Trace, RecordContentAndPostResponseHook) {
  WithServiceInfo(ServiceInfo{"vantor", "10.0.0.1:8080", "V1.2.abc", "test"});
  WithServiceInfo(std::nullopt);  // leaves the installed information
  WithTraceFlagFunc([](const platform::http::Request&) { return 1; });
  std::vector<std::string> seen;
  // A failed ASSERT leaves just this lambda, before the push_back, so the comparison of seen below
  // fails as well.
  WithPostResponseTrace([&seen](const TraceContext& t) {
    ASSERT_TRUE(t.Reply.has_value());
    ASSERT_NE(t.Service, nullptr);
    ASSERT_NE(t.Args, nullptr);
    EXPECT_GE(t.EndTime, t.StartTime);
    EXPECT_GT(t.StartTime, 0);
    // Traceparent is 2+1+32+1+16+1+2 characters long: the first 3 are "00-" and the flags start at
    // 53, so this part reads "00-01" whatever the random ids are.
    seen.push_back(t.Service->Name + "|" + t.Route + "|" + t.SpanName + "|" +
                   std::to_string(t.Reply->Code) + "|" + t.Args->String() + "|" +
                   t.Traceparent().substr(0, 3) + t.Traceparent().substr(53));
  });

  platform::http::Request r = Get("/api/net/42");
  // The record keeps both forms: Route is the pattern passed here, while SpanName is built from
  // the method and the full path.
  const auto rec = ApiOnEnter(r, "/api/net/");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Traceparent(), "00-" + rec->TraceId + "-" + rec->SpanId + "-01");
  const arg::ArgsPtr bag = arg::Args::Acquire();
  bag->Set("page", 2);
  // The record gets a bare pointer, so bag has to stay alive until ApiOnExit has run the hook.
  rec->Args = bag.get();
  ApiOnExit(r, Reply(404));

  EXPECT_EQ(seen,
            std::vector<std::string>{"vantor|/api/net/|GET /api/net/42|404|{\"page\":[2]}|00-01"});
  // rec still holds the record, so the clearing seen below is done by ApiOnExit and does not wait
  // for the last holder.
  EXPECT_EQ(GetTraceContext(r), nullptr);
  // The record was cleared before it went back to the pool.
  EXPECT_EQ(rec->Args, nullptr);
  EXPECT_FALSE(rec->Reply.has_value());
  EXPECT_EQ(rec->TraceId, "");
  EXPECT_EQ(rec->Request, nullptr);

  // Ending again, without a record, does nothing.
  ApiOnExit(r, Reply(200));
  EXPECT_EQ(seen.size(), 1u);
}

// A record starts and ends on the framework's clock, to the nanosecond.
TEST_F(Trace, RecordTimesComeFromTheFrameworkClock) {
  platform::TestClock clock(platform::FromUnixMs(1136214245123) + std::chrono::nanoseconds(456));
  WithClock(&clock);
  EXPECT_EQ(&FrameworkClock(), &clock);
  std::int64_t start = 0, end = 0;
  // Copies the times out, since the record is cleared once ApiOnExit is done.
  WithPostResponseTrace([&](const TraceContext& t) {
    start = t.StartTime;
    end = t.EndTime;
  });
  platform::http::Request r = Get("/api/x");
  ASSERT_NE(ApiOnEnter(r, "/api/x"), nullptr);
  clock.Advance(std::chrono::milliseconds(250));
  ApiOnExit(r, Reply(200));
  // 1136214245123 ms is 1136214245123000000 ns, plus the 456 ns of the start; the 250 ms step adds
  // 250000000 ns and leaves the last digits alone.
  EXPECT_EQ(start, 1136214245123000456);
  EXPECT_EQ(end, 1136214245373000456);

  WithClock(nullptr);
  EXPECT_EQ(&FrameworkClock(), &platform::SystemClock());
}

TEST_F(Trace, FlagOtherThanZeroOrOneMeansNoRecord) {
  int calls = 0;
  WithPostResponseTrace([&calls](const TraceContext&) { ++calls; });
  for (int flag : {2, -1}) {
    WithTraceFlagFunc([flag](const platform::http::Request&) { return flag; });
    platform::http::Request r = Get("/api/x");
    EXPECT_EQ(ApiOnEnter(r, "/api/x"), nullptr);
    EXPECT_EQ(GetTraceContext(r), nullptr);
    EXPECT_FALSE(r.context.contains(kTraceKey));
    // The hook must stay silent for a request that never got a record.
    ApiOnExit(r, Reply(200));
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(Trace, DefaultSamplerFlagsAboutOneInAHundred) {
  constexpr int kRequests = 20000;
  int sampled = 0;
  std::set<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    platform::http::Request r = Get("/api/x");
    const auto rec = ApiOnEnter(r, "/api/x");
    ASSERT_NE(rec, nullptr);
    // Flags is 0 or 1 here, so the sum below counts the sampled requests.
    ASSERT_LE(rec->Flags, 1);
    sampled += rec->Flags;
    ids.insert(rec->TraceId);
    ApiOnExit(r, Reply(200));
  }
  // Expected 200, standard deviation about 14.
  EXPECT_GT(sampled, 120);
  // Both bounds lie 80 from the expected count, more than five standard deviations, so chance
  // alone hardly ever fails the test.
  EXPECT_LT(sampled, 280);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
}

TEST_F(Trace, PooledRecordsStartEmpty) {
  WithTraceFlagFunc([](const platform::http::Request&) { return 0; });
  platform::http::Request r1 = Get("/a");
  const auto first = ApiOnEnter(r1, "/a");
  first->Attrs["k"] = "v";
  first->states.Put("vendor", "x");
  ApiOnExit(r1, Reply(200));
  platform::http::Request r2 = Get("/b");
  const auto second = ApiOnEnter(r2, "/b");
  EXPECT_TRUE(second->Attrs.empty());
  EXPECT_EQ(second->states.String(), "");
  EXPECT_EQ(second->Flags, 0);
  ApiOnExit(r2, Reply(200));

  // A request that goes away without ApiOnExit leaves nothing behind either.
  {
    // The header gives this record a parent and flags of 1 while the flag function says 0, so
    // anything carried over would show in the fourth record.
    platform::http::Request r3 =
        Get("/c", "00-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01");
    ApiOnEnter(r3, "/c")->Attrs["k"] = "v";
  }
  platform::http::Request r4 = Get("/d");
  const auto fourth = ApiOnEnter(r4, "/d");
  EXPECT_TRUE(fourth->Attrs.empty());
  EXPECT_EQ(fourth->ParentSpanId, "");
  EXPECT_EQ(fourth->Flags, 0);
  ApiOnExit(r4, Reply(200));
}

TEST(TraceState, StringIsNewestFirst) {
  traceState s;
  EXPECT_EQ(s.String(), "");
  s.Put("a", "1");
  s.Put("b", "2");
  s.Put("c", "3");
  // Putting a known key again replaces its value and moves it to the front: c=3,b=2,a=1 becomes
  // a=4,c=3,b=2.
  s.Put("a", "4");
  EXPECT_EQ(s.String(), "a=4,c=3,b=2");
}

TEST(TraceIds, HexOfRandomBytes) {
  EXPECT_EQ(generateW3CId(0), "");
  const std::string a = generateW3CId(8), b = generateW3CId(8);
  // Each random byte gives two hex digits.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{16}"));
  EXPECT_NE(a, b);
  for (int i = 0; i < 1000; ++i) {
    const double u = UniformRandom();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace tiller
