// The request road on a real socket: verb choice, HEAD, OPTIONS and CORS, admission, the
// collection of values and their precedence, validation in both languages, raised replies and
// failures, the mock reply, and the recorder; asserted on the bytes a client receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework_texts.h"
#include "loopback.h"
#include "platform/http/recorder.h"
#include "support/http_client/raw_client.h"
#include "tiller/api/api.h"
#include "tiller/cors/cors.h"
#include "tiller/handler/responser.h"
#include "tiller/param/checker.h"
#include "tiller/ratelimit.h"
#include "tiller/trace.h"

namespace tiller {
namespace {

using platform::Json;
using support::http::RawClient;
using support::http::Response;
using testing::RawRequest;

// Handlers run on the server's threads while the tests read this, hence the atomic. It is not
// reset between tests, so they compare it with a value read beforehand.
std::atomic<int> star_runs{0};

// Each report pairs a failure's message with its stack lines. Hold mu for any access, since the
// logger adds to reports from the server's threads.
struct PanicLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> reports;
};
// Built on first use and shared by the logger and the tests; a test that counts reports clears it
// first.
PanicLog& Panics() {
  static PanicLog log;
  return log;
}

// For enveloped answers; plain refusals such as 405, 413 or 429 are compared through the body text
// instead.
Json Envelope(const Response& r) { return Json::parse(r.body); }

// "Mon, 02 Jan 2006 15:04:05 GMT": letters, digits and separators where that form has them.
bool IsHttpDate(std::string_view s) {
  // "A" stands for an upper-case letter, "a" for a lower-case one and "0" for a digit; other
  // characters stand for themselves. "GMT" contains none of these marks, so it is matched
  // literally.
  constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  // With equal lengths, an index into s is valid in kShape too.
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = kShape[i];
    const char got = s[i];
    // The casts matter: the cctype functions are undefined for negative values, which a plain char
    // may have.
    if (want == '0'   ? !std::isdigit(static_cast<unsigned char>(got))
        : want == 'A' ? !std::isupper(static_cast<unsigned char>(got))
        : want == 'a' ? !std::islower(static_cast<unsigned char>(got))
                      : got != want)
      return false;
  }
  return true;
}

// Every endpoint of this suite, on the suite's own multiplexer.
void DeclareRoadEndpoints(platform::http::Mux& mux) {
  const auto echo_ident = [](arg::Args& bag, platform::http::ResponseWriter&,
                             platform::http::Request&) -> ActionResult {
    // Returns the converted integer, so the tests see a JSON number and not the text that was
    // sent.
    return Reply(200).WithData(arg::Get<std::int64_t>(bag, "ident"));
  };
  // Declared without a leading slash, yet requested as /road/post.
  Register(api::New("road/post")
               ->WithHandlers(handler::New("POST")
                                  ->WithParams(param::New<std::int64_t>("ident"))
                                  ->WithActions(echo_ident)),
           {&mux});

  const auto mark = [](const char* who) {
    // The closure keeps the pointer, not a copy of the text, so who has to be a string literal or
    // live as long as the handler.
    return [who](arg::Args&, platform::http::ResponseWriter&,
                 platform::http::Request&) -> ActionResult {
      if (std::string_view(who) == "*") ++star_runs;
      return Reply(200).WithData(who);
    };
  };
  // GET has its own handler beside "*", which shows which of the two a verb reaches.
  Register(api::New("/road/getstar")
               ->WithHandlers(handler::GET()->WithActions(mark("GET")),
                              handler::New("*")->WithActions(mark("*"))),
           {&mux});
  Register(api::New("/road/star")
               ->WithCORSHandler(cors::AllowAll())
               ->WithHandlers(handler::New("*")->WithActions(mark("*"))),
           {&mux});

  // Echoes every argument and extra as the bag's text.
  const auto echo_bag = [](arg::Args& bag, platform::http::ResponseWriter&,
                           platform::http::Request&) -> ActionResult {
    // The bag's text is JSON already; parsing it makes data an object instead of one long quoted
    // string.
    return Reply(200).WithData(Json::parse(bag.String()));
  };
  // Two names are declared; other members of a body arrive as extras, and the echo shows both
  // kinds.
  Register(api::New("/road/json")
               ->WithHandlers(
                   handler::New("POST")
                       ->WithParams(param::New<std::string>("ids"), param::New<std::string>("n"))
                       ->WithActions(echo_bag)),
           {&mux});
  // {rest...} takes the remainder of the path, slashes included, and is not declared as a
  // parameter, so it arrives as an extra.
  Register(
      api::New("/road/item/{id}/{rest...}")
          ->WithHandlers(
              handler::GET()->WithParams(param::New<std::string>("id"))->WithActions(echo_bag)),
      {&mux});

  // name is required but unchecked and size is checked but optional, so a request can fail on
  // either one alone.
  Register(api::New("/road/check")
               ->WithHandlers(handler::GET()
                                  ->WithParams(param::New<std::string>("name")->IsRequired(),
                                               param::New<std::string>("size")->WithCheckers(
                                                   param::ValueIsOneOf("S", "M", "L")))
                                  ->WithActions(echo_bag)),
           {&mux});

  Register(
      api::New("/road/forbid")
          ->WithHandlers(handler::GET()->WithActions([](arg::Args&, platform::http::ResponseWriter&,
                                                        platform::http::Request&) -> ActionResult {
            // Thrown, not returned: the road has to deliver it like an ordinary reply.
            throw Reply(403).WithHelp("not yours").WithData("who");
          })),
      {&mux});
  Register(api::New("/road/boom")
               ->WithHandlers(
                   handler::GET()->WithActions([](arg::Args&, platform::http::ResponseWriter&,
                                                  platform::http::Request& r) -> ActionResult {
                     // The query chooses between a standard exception and a gavel failure, whose
                     // stacks are reported differently.
                     if (r.Query().contains("std")) throw std::runtime_error("plain boom");
                     // The per-cent sign would upset any step that took the message for a format.
                     gavel::Raise("boom at 100%");
                   })),
           {&mux});
  Register(
      api::New("/road/err")
          ->WithHandlers(handler::GET()->WithActions([](arg::Args&, platform::http::ResponseWriter&,
                                                        platform::http::Request&) -> ActionResult {
            // The "%s" has no argument on purpose; it has to reach the client as written.
            return gavel::Error("disk 100% full: %s");
          })),
      {&mux});
  // Reads its body itself, up to 100 bytes.
  Register(api::New("/road/read")
               ->WithHandlers(handler::New("POST")->WithActions(
                   [](arg::Args&, platform::http::ResponseWriter&, platform::http::Request& r)
                       -> ActionResult { return Reply(200).WithData(r.ReadBody(100).size()); })),
           {&mux});
  // Neither actions nor an example reply: this one can only answer 501.
  Register(api::New("/road/mock")->WithHandlers(handler::GET()), {&mux});
  // An example reply without actions is what turns the mock answer on.
  Register(api::New("/road/mock2")
               ->WithHandlers(handler::GET()->WithReplySpec(
                   Reply(200).WithData(Json::array({"a", "b"})).WithHelp("List of things"))),
           {&mux});
  Register(api::New("/road/mockraw")
               ->WithHandlers(handler::GET()->WithReplySpec(tiller::RawReply(200)
                                                                .WithData(Json("x,y"))
                                                                .WithMimeType("text/csv")
                                                                .WithHelp("csv"))),
           {&mux});
  Register(api::New("/road/self")
               ->WithHandlers(
                   handler::GET()->WithActions([](arg::Args&, platform::http::ResponseWriter& w,
                                                  platform::http::Request&) -> ActionResult {
                     // The action writes its own response, and Done tells the road to add nothing
                     // to it.
                     w.Headers().Set("Content-Type", "text/csv");
                     w.WriteHeader(202);
                     w.Write("a,b\n");
                     return Done{};
                   })),
           {&mux});
  Register(api::New("/road/chain")
               ->WithHandlers(handler::GET()->WithActions(
                   [](arg::Args& bag, platform::http::ResponseWriter&, platform::http::Request&)
                       -> ActionResult { return bag.WithContext("step", std::string("one")); },
                   [](arg::Args& bag, platform::http::ResponseWriter&,
                      platform::http::Request&) -> ActionResult {
                     return Reply(200).WithData(arg::GetContext<std::string>(bag, "step"));
                   })),
           {&mux});
  // The last action returns the bag as if another were to follow, so the chain ends without a
  // reply.
  Register(api::New("/road/broken")
               ->WithHandlers(handler::GET()->WithActions(
                   [](arg::Args& bag, platform::http::ResponseWriter&,
                      platform::http::Request&) -> ActionResult { return bag; })),
           {&mux});
  // A burst of one and a rate of 0.001 leave no time for a refill within a test run. The first
  // request to this path uses up the allowance, so no other test on the shared multiplexer may
  // call it.
  Register(api::New("/road/limited")
               ->WithHandlers(handler::GET()->WithRateLimit(0.001, 1)->WithActions(echo_bag)),
           {&mux});
  Register(
      api::New("/road/acl")
          ->WithHandlers(handler::GET()
                             ->WithAccessControl(NewNetRange({*IpNet::Parse("10.0.0.0/8")}), true)
                             ->WithActions(echo_bag)),
      {&mux});
}

class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::InstallFrameworkTexts();
    // The endpoints are declared before the server starts, so no request can meet a half-filled
    // multiplexer.
    mux_ = new platform::http::Mux;
    DeclareRoadEndpoints(*mux_);
    server_ = new testing::LoopbackServer(*mux_);
    // Called on a server thread, hence the lock around the shared log.
    WithPanicLogger([](const std::string& m, const std::vector<std::string>& lines) {
      const std::lock_guard lock(Panics().mu);
      Panics().reports.emplace_back(m, lines);
    });
  }
  static void TearDownTestSuite() {
    WithPanicLogger(nullptr);
    // The server was built on the multiplexer, so it goes first.
    delete server_;
    delete mux_;
  }

  // Opens a connection of its own for each call. Pass head = true for a HEAD request: its response
  // has no body, and a reader that waited for one would hang or misread.
  static Response Send(const std::string& raw, bool head = false) {
    RawClient c(server_->Port());
    c.Send(raw);
    return c.ReadResponse(head);
  }
  static Response Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Send(RawRequest("GET", target, headers));
  }

  // Shared by the tests of the suite, so state held by an endpoint, such as a rate limit, carries
  // over from one test to the next.
  static platform::http::Mux* mux_;
  static testing::LoopbackServer* server_;
};
platform::http::Mux* RoadTest::mux_ = nullptr;
testing::LoopbackServer* RoadTest::server_ = nullptr;

TEST_F(RoadTest, VerbChoiceHeadOptionsAnd405) {
  // No GET handler: the plain 405, not an envelope.
  Response r = Get("/road/post");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  // The refusal is sent before a language is chosen, so this header is absent, unlike on enveloped
  // answers.
  EXPECT_FALSE(r.HasHeader("Content-Language"));

  // HEAD: 200, the verbs in Allow, a Date in GMT, no body.
  r = Send(RawRequest("HEAD", "/road/post"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Allow"), "POST");
  EXPECT_TRUE(IsHttpDate(r.Header("Date"))) << r.Header("Date");
  EXPECT_EQ(r.body, "");
  // Its Date is the framework's clock.
  const platform::TestClock clock(platform::FromUnixS(1136214245));
  // The framework keeps a pointer to a local clock, so it has to be cleared before this test
  // returns; it is reset right after the one request that needs it.
  WithClock(&clock);
  r = Send(RawRequest("HEAD", "/road/post"), true);
  WithClock(nullptr);
  EXPECT_EQ(r.Header("Date"), "Mon, 02 Jan 2006 15:04:05 GMT");

  // OPTIONS with no handler and no CORS answer: an empty 200.
  r = Send(RawRequest("OPTIONS", "/road/post"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // GET and "*": HEAD lists GET only and does not run "*"; DELETE runs "*".
  const int before = star_runs.load();
  // HEAD could match "*" as well, but it is answered from the list of named verbs, and "*" is not
  // among them.
  r = Send(RawRequest("HEAD", "/road/getstar"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Allow"), "GET");
  EXPECT_EQ(star_runs.load(), before);
  // No handler names DELETE, so the wildcard takes it; the counter confirms a single run.
  r = Send(RawRequest("DELETE", "/road/getstar"));
  EXPECT_EQ(Envelope(r)["data"], "*");
  EXPECT_EQ(star_runs.load(), before + 1);
}

TEST_F(RoadTest, PreflightEndsAfterThe204WithoutRunningStar) {
  const int before = star_runs.load();
  // Held open in place of Send, because the second request has to travel on the same connection.
  RawClient c(server_->Port());
  // The two headers together make this OPTIONS a preflight; without them it would be an ordinary
  // request.
  c.Send(RawRequest("OPTIONS", "/road/star",
                    {"Origin: https://app.example.com", "Access-Control-Request-Method: POST"}));
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(r.body, "");
  // "*" would match OPTIONS too, so an unchanged count shows that the CORS answer ended the
  // request.
  EXPECT_EQ(star_runs.load(), before);
  // The connection stays usable: nothing stray followed the 204.
  c.Send(RawRequest("GET", "/road/star", {"Origin: https://app.example.com"}));
  // Any bytes sent after the 204 would be read here as the start of this response and spoil its
  // status.
  r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Envelope(r)["data"], "*");
  // The allowed origin is the caller's own, echoed on the ordinary request as well as on the
  // preflight.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.example.com");
}

TEST_F(RoadTest, LaterSourcesWinNameByName) {
  struct Case {
    std::string query;
    std::string form;
    bool cookie;
    std::int64_t want;
  };
  // Each source carries its own number, and the rows remove the strongest in turn: query 4, form
  // 3, cookie 2, header 1. The upper-case IDENT shows that form names are matched without regard
  // to case.
  const std::vector<Case> cases = {
      {"?ident=4", "ident=3", true, 4},
      {"", "IDENT=3", true, 3},
      {"", "", true, 2},
      {"", "", false, 1},
  };
  for (const Case& c : cases) {
    // The X- prefix is taken off and the rest lower-cased, so X-Ident supplies "ident". It is sent
    // in each row as the weakest source.
    std::vector<std::string> headers = {"X-Ident: 1",
                                        "Content-Type: application/x-www-form-urlencoded"};
    // The unrelated "other" comes first, so the cookie has to be found by name and not by
    // position.
    if (c.cookie) headers.push_back("Cookie: other=9; ident=2");
    const Response r = Send(RawRequest("POST", "/road/post" + c.query, headers, c.form));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(Envelope(r)["data"], c.want) << c.query << " " << c.form;
    EXPECT_EQ(r.Header("Content-Language"), "en");
  }
}

TEST_F(RoadTest, JsonAndMultipartBodies) {
  // Reading stops at the end of the object, so the words after it do no harm. "IDS" is folded to
  // "ids".
  Response r = Send(RawRequest("POST", "/road/json", {"Content-Type: application/json"},
                               R"({"IDS": ["a", "b"], "n": 5, "flag": true, "none": null,
                                   "obj": {"k": [1, 2]}} trailing garbage)"));
  ASSERT_EQ(r.status, 200);
  Json data = Envelope(r)["data"];
  // An array gives one text per element, a scalar a single text, and null an empty text.
  EXPECT_EQ(data["ids"], Json::array({"a", "b"}));
  EXPECT_EQ(data["n"], Json::array({"5"}));
  EXPECT_EQ(data["flag"], Json::array({"true"}));
  EXPECT_EQ(data["none"], Json::array({""}));
  // A nested object is passed on as the text it was written in; the blank after the colon
  // survives, so it was not parsed and printed anew.
  EXPECT_EQ(data["obj"], Json::array({R"({"k": [1, 2]})"}));

  // An empty body reaches validation with nothing from it.
  r = Send(RawRequest("POST", "/road/json?n=q", {"Content-Type: application/json"}, ""));
  EXPECT_EQ(Envelope(r)["data"], Json::parse(R"({"n":["q"]})"));

  // A body that is not an object, or not JSON: 500 naming parseArgs.
  for (const char* body : {"[1,2]", "{\"a\": tru}", "{\"a\":1"}) {
    r = Send(RawRequest("POST", "/road/json?x=1", {"Content-Type: application/json"}, body));
    const Json env = Envelope(r);
    EXPECT_EQ(env["code"], 500) << body;
    // The wording belongs to the JSON reader, so the test asks only that there is some.
    EXPECT_FALSE(env["mesg"].get<std::string>().empty()) << body;
    // The data names the failing step and the request, query included, so the refusal can be
    // traced back to its call.
    EXPECT_EQ(env["data"], Json::parse(R"({"func":"parseArgs","method":"POST",
                                         "uri":"/road/json?x=1"})"));
  }

  // The second part is a file; it must not turn up among the arguments, where "ids" alone is
  // expected.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"ids\"\r\n\r\nm1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n"
      "--XyZ--\r\n";
  r = Send(RawRequest("POST", "/road/json", {"Content-Type: multipart/form-data; boundary=XyZ"},
                      multipart));
  EXPECT_EQ(Envelope(r)["data"], Json::parse(R"({"ids":["m1"]})"));
}

// The body object is held to the bounds of the JSON reader: its own members and the depth
// of the whole body, the object's own level included.
TEST_F(RoadTest, JsonBodyBounds) {
  // Writes members m0 to m(n-1), each with the value 1, and a comma before all but the first.
  const auto members = [](int n) {
    std::string body = "{";
    for (int i = 0; i < n; ++i) body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
    return body + "}";
  };
  const auto nested = [](int levels) {  // the body object and levels - 1 arrays inside it
    // The object itself counts as one level, so nested(64) holds 63 arrays. Below 2 there would be
    // no value after the colon and the body would not be JSON.
    return "{\"n\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string body;
    std::string refusal;  // in the message; empty: accepted
  };
  // Each limit is tried at its last accepted size and one past it. The 300000 levels show that a
  // very deep body gets the same orderly refusal as one of 65.
  const Case cases[] = {
      {members(4096), ""},
      {members(4097), "object of more than 4096 members"},
      {nested(64), ""},
      {nested(65), "nesting deeper than 64 levels"},
      {nested(300000), "nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    const Response r =
        Send(RawRequest("POST", "/road/json?x=1", {"Content-Type: application/json"}, c.body));
    const Json env = Envelope(r);
    if (c.refusal.empty()) {
      // Only the first 80 characters are shown on failure, since a body can run to thousands of
      // members.
      EXPECT_EQ(env["code"], 200) << c.body.substr(0, 80);
      continue;
    }
    EXPECT_EQ(env["code"], 500);
    EXPECT_NE(env["mesg"].get<std::string>().find(c.refusal), std::string::npos) << env.dump();
    EXPECT_EQ(env["data"]["func"], "parseArgs");
  }
}

// A body past its bound is the server's to answer, 413 with the connection closed, at every
// door of the road: the JSON members and a form (bounded by the server), an action's own read
// (of a body of known length or chunked); none reaches the panic logger. A body at its bound
// is answered as any other.
TEST_F(RoadTest, BodiesPastTheirBoundAre413) {
  platform::http::ServerOptions options;
  options.max_body_bytes = 64 * 1024;
  // A second server over the same endpoints, so the small body limit does not affect the other
  // tests.
  const testing::LoopbackServer server(*mux_, options);
  struct Case {
    std::string name;
    std::string target;
    std::string type;
    // The largest size still answered: the server's limit for the first two rows, the 100 given to
    // ReadBody for the others.
    std::size_t bound;
    std::function<std::string(std::size_t)> body;  // of that size
    Json data;                                     // answered at the bound
    bool chunked = false;
  };
  // size must be at least head.size(): the subtraction is unsigned and would wrap to a huge count.
  const auto pad = [](std::string head, std::size_t size, char c) {
    return head + std::string(size - head.size(), c);
  };
  // The padding must not change the meaning: blanks after the JSON object are skipped, and the
  // form's filler sits in a field of its own, so ident stays 7 in both. The reading action answers
  // with the number of bytes it got.
  const std::vector<Case> cases = {
      {"JSON members", "/road/post", "application/json", options.max_body_bytes,
       [&](std::size_t n) { return pad(R"({"ident":"7"})", n, ' '); }, 7},
      {"form", "/road/post", "application/x-www-form-urlencoded", options.max_body_bytes,
       [&](std::size_t n) { return pad("ident=7&pad=", n, 'p'); }, 7},
      {"own read", "/road/read", "text/plain", 100, [&](std::size_t n) { return pad("", n, 'r'); },
       100},
      {"own read, chunked", "/road/read", "text/plain", 100,
       [&](std::size_t n) { return pad("", n, 'r'); }, 100, true},
  };
  {
    // Reports from earlier tests are cleared, because the final check wants the log empty.
    const std::lock_guard lock(Panics().mu);
    Panics().reports.clear();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact edge on both sides: 65536 bytes pass and 65537 are refused, as are 100 and 101.
    for (const std::size_t size : {c.bound, c.bound + 1}) {
      std::string body = c.body(size);
      std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + c.type;
      if (c.chunked) {
        char chunk[32];
        // A chunk starts with its length in hexadecimal, so 100 bytes are announced as "64" and
        // 101 as "65".
        std::snprintf(chunk, sizeof chunk, "%zx\r\n", body.size());
        head += "\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunk);
        // The first line break closes the chunk; the chunk of length zero and the blank line after
        // it end the body.
        body += "\r\n0\r\n\r\n";
      } else {
        head += "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      }
      // Past the server's own bound the service answers at the head, the body unread.
      if (size > options.max_body_bytes) body.clear();
      RawClient client(server.Port());
      client.Send(head + body);
      const Response r = client.ReadResponse();
      if (size == c.bound) {
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
        EXPECT_EQ(Envelope(r)["data"], c.data);
        continue;
      }
      EXPECT_EQ(r.status, 413) << r.raw.substr(0, 300);
      EXPECT_EQ(r.body, "Request Entity Too Large\n");
      // Unread body bytes may still be on their way and would be taken for the next request if the
      // connection were kept.
      EXPECT_EQ(r.Header("Connection"), "close");
    }
  }
  const std::lock_guard lock(Panics().mu);
  // front() is evaluated only if the check fails, that is, when there is a report to show.
  EXPECT_TRUE(Panics().reports.empty()) << Panics().reports.front().first;
}

TEST_F(RoadTest, PathValuesAndExtras) {
  // A path value, the rest of the path, a query value and a header all end up in one bag;
  // X-Trace-Me loses its prefix and appears as "trace-me".
  const Response r = Get("/road/item/42/x/y?other=1", {"X-Trace-Me: yes"});
  EXPECT_EQ(Envelope(r)["data"],
            Json::parse(R"({"id":["42"],"other":["1"],"rest":["x/y"],"trace-me":["yes"]})"));
}

TEST_F(RoadTest, ValidationAnswers400InTheRequestLanguage) {
  struct Case {
    std::string target;
    std::string language;
    std::string mesg;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"/road/check", "", "missing required argument 'name'", ""},
      {"/road/check", "zh-CN", "缺少必须参数'name'", ""},
      {"/road/check?name=a&size=XL", "", "one of: 'S', 'M', 'L'",
       "value (XL) is not allowed (arg: size)"},
      {"/road/check?name=a&size=XL", "zh-Hans", "下列值之一：'S', 'M', 'L'",
       "参数'size'的值（XL）不在允许列表中"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    // The header is left out for an empty language, which covers the default, English.
    if (!c.language.empty()) headers.push_back("Accept-Language: " + c.language);
    const Response r = Get(c.target, headers);
    // The HTTP status stays 200; the 400 is the code inside the envelope.
    ASSERT_EQ(r.status, 200);
    const Json env = Envelope(r);
    EXPECT_EQ(env["code"], 400) << c.target;
    EXPECT_EQ(env["mesg"], c.mesg) << c.target;
    // A missing argument gives one message and leaves data empty; a refused value gives the rule
    // in mesg and the details in data.
    EXPECT_EQ(env["data"], c.data) << c.target;
    // zh-CN is not a catalogue name but is matched to zh-Hans, and the answer names the language
    // actually used.
    EXPECT_EQ(r.Header("Content-Language"), c.language.empty() ? "en" : "zh-Hans");
  }
}

TEST_F(RoadTest, RaisedReplyAndFailures) {
  Response r = Get("/road/forbid");
  Json env = Envelope(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(env["code"], 403);
  EXPECT_EQ(env["mesg"], "not yours");
  EXPECT_EQ(env["data"], "who");

  {
    // Start from an empty log so that the count of two below is exact.
    const std::lock_guard lock(Panics().mu);
    Panics().reports.clear();
  }
  struct Case {
    std::string target;
    std::string language;
    std::string mesg;
    std::string logged;
  };
  // The client gets a general sentence in its own language, while the real cause goes to the panic
  // logger alone.
  const std::vector<Case> cases = {
      {"/road/boom", "",
       "Request failed due to a technical issue. Please retry later or contact support.",
       "boom at 100%"},
      {"/road/boom?std=1", "zh-Hans", "请求因技术问题失败。请稍后再试或联系支持。", "plain boom"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.language.empty()) headers.push_back("Accept-Language: " + c.language);
    r = Get(c.target, headers);
    env = Envelope(r);
    EXPECT_EQ(env["code"], 500);
    EXPECT_EQ(env["mesg"], c.mesg);
    // data is present but empty, so the cause does not leak through it either.
    EXPECT_EQ(env["data"], "");
  }
  const std::lock_guard lock(Panics().mu);
  // The indexes below need both reports, in the order of the requests.
  ASSERT_EQ(Panics().reports.size(), 2u);
  EXPECT_EQ(Panics().reports[0].first, "boom at 100%");
  EXPECT_EQ(Panics().reports[1].first, "plain boom");
  // A failure reports the stack of its raise point (below the action chain); anything else
  // the stack where the road caught it.
  const auto mentions = [](const std::vector<std::string>& lines, std::string_view what) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(mentions(Panics().reports[0].second, "Handler::Exec"))
      << ::testing::PrintToString(Panics().reports[0].second);
  // By the time the road catches a standard exception the stack has been unwound past
  // Handler::Exec, so that frame is gone from the report.
  EXPECT_FALSE(mentions(Panics().reports[1].second, "Handler::Exec"));
  EXPECT_FALSE(Panics().reports[1].second.empty());
}

TEST_F(RoadTest, ReturnedErrorsAndBrokenChains) {
  // An error's text is the message as written, "%" and all.
  Json env = Envelope(Get("/road/err"));
  EXPECT_EQ(env["code"], 500);
  EXPECT_EQ(env["mesg"], "disk 100% full: %s");
  // A returned error leaves data out altogether, whereas a thrown failure sends it as an empty
  // string.
  EXPECT_FALSE(env.contains("data"));

  env = Envelope(Get("/road/broken"));
  EXPECT_EQ(env["code"], 500);
  // An action that ends the chain with the bag is answered with an error, not with an empty
  // success.
  EXPECT_EQ(env["mesg"], "action chain broken");

  env = Envelope(Get("/road/chain"));
  EXPECT_EQ(env["code"], 200);
  // The second action found "one", so the context set by the first travelled with the returned
  // bag.
  EXPECT_EQ(env["data"], "one");
}

TEST_F(RoadTest, NotImplementedAndTheMockReply) {
  Json env = Envelope(Get("/road/mock"));
  EXPECT_EQ(env["code"], 501);
  EXPECT_EQ(env["mesg"], "Not Implemented");

  env = Envelope(Get("/road/mock2"));
  EXPECT_EQ(env["code"], 200);
  EXPECT_EQ(env["data"], Json::array({"a", "b"}));
  // The example's own message is kept and the note added in brackets, so nobody takes the sample
  // for live data.
  EXPECT_EQ(env["mesg"], "List of things (Mock data. Backend not implemented)");

  env = Envelope(Get("/road/mock2", {"Accept-Language: zh-Hans"}));
  // The note is translated; the example's message has no Chinese text here and stays as it was.
  EXPECT_EQ(env["mesg"], "List of things (这是模拟数据，后端接口未实现)");

  // A raw example lends its code, data and message; the media type is chosen at emission.
  const Response raw = Get("/road/mockraw");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "x,y");
  // The example asked for text/csv, but the mock does not carry its media type over, so the
  // default for raw data applies.
  EXPECT_EQ(raw.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(raw.Header("X-Tiller-Mesg"), "csv (Mock data. Backend not implemented)");
}

TEST_F(RoadTest, AdmissionByAddressAndRate) {
  Response r = Get("/road/acl");
  EXPECT_EQ(Envelope(r)["code"], 200);
  // A forwarded-for item outside the range refuses the request with a plain 404.
  r = Get("/road/acl", {"X-Forwarded-For: 192.0.2.7"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  // Spends the single token, so the next request is refused whatever it asks for.
  r = Get("/road/limited");
  EXPECT_EQ(Envelope(r)["code"], 200);
  r = Get("/road/limited");
  // Refusals by admission show in the HTTP status itself, with a plain body, not in an envelope.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Too Many Requests\n");
}

// The recorder and the trace, where sockets add nothing.
TEST(RoadRecorderTest, SelfWrittenResponsesTraceAsRawReplies) {
  platform::http::Mux mux;
  DeclareRoadEndpoints(mux);
  std::vector<std::pair<std::int64_t, std::string>> seen;
  // These hooks belong to the whole process, and the one below holds a reference to seen. Both are
  // cleared before the test ends, or a later request would write to a dead vector.
  WithTraceFlagFunc([](const platform::http::Request&) { return 0; });
  WithPostResponseTrace([&seen](const TraceContext& t) {
    // A failed ASSERT inside a lambda leaves the lambda, not the test; the size check further down
    // catches the missing entry.
    ASSERT_TRUE(t.Reply.has_value());
    seen.emplace_back(t.Reply->Code, t.Reply->MimeType() + "|" + t.Reply->Mesg() + "|" +
                                         (t.Reply->IsRaw() ? "raw" : "json"));
  });
  for (const char* target : {"/road/self", "/road/forbid"}) {
    platform::http::Request r = platform::http::NewRequest("GET", target);
    platform::http::Recorder w;
    // Runs the whole road on this thread, so seen needs no lock.
    mux.ServeHTTP(w, r);
    if (std::string_view(target) == "/road/self") {
      EXPECT_EQ(w.Code(), 202);
      EXPECT_EQ(w.Body(), "a,b\n");
    }
  }
  WithPostResponseTrace(nullptr);
  WithTraceFlagFunc(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  // The action gave no message, so the standard phrase for 202 stands in; the media type is the
  // one it set itself.
  EXPECT_EQ(seen[0], (std::pair<std::int64_t, std::string>{202, "text/csv|Accepted|raw"}));
  // The traced code is the reply's 403, not the 200 that goes out on the status line.
  EXPECT_EQ(seen[1],
            (std::pair<std::int64_t, std::string>{403, "application/json|not yours|json"}));
}

// A body past its bound leaves the road for the server to answer; the trace ends with the
// server's answer.
TEST(RoadRecorderTest, ABodyPastItsBoundTracesAs413) {
  platform::http::Mux mux;
  DeclareRoadEndpoints(mux);
  std::vector<std::string> seen;
  WithTraceFlagFunc([](const platform::http::Request&) { return 0; });
  WithPostResponseTrace([&seen](const TraceContext& t) {
    ASSERT_TRUE(t.Reply.has_value());
    seen.push_back(std::to_string(t.Reply->Code) + "|" + t.Reply->MimeType() + "|" +
                   t.Reply->Mesg() + "|" + (t.Reply->IsRaw() ? "raw" : "json"));
  });
  platform::http::Request r =
      platform::http::NewRequest("POST", "/road/read", std::string(101, 'r'));
  platform::http::Recorder w;
  // The exception has to pass through the road and the multiplexer; catching it as an ordinary
  // failure would turn it into an enveloped 500.
  EXPECT_THROW(mux.ServeHTTP(w, r), platform::http::BodyTooLarge);
  WithPostResponseTrace(nullptr);
  WithTraceFlagFunc(nullptr);
  // Nothing may have been written yet, or the server could no longer send its own 413.
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(seen,
            std::vector<std::string>{"413|text/plain; charset=utf-8|Request Entity Too Large|raw"});
}

TEST(RoadRecorderTest, RecordsTheCodeAndCannotHijackARecorder) {
  platform::http::Recorder w;
  // Wraps the writer and notes the first status passing through, so a reply can be reconstructed
  // from it afterwards.
  handler::responser rec(w);
  EXPECT_EQ(rec.Reply().Code, 0);  // nothing written yet
  EXPECT_EQ(rec.Reply().Mesg(), "");
  rec.WriteHeader(404);
  rec.WriteHeader(500);  // only the first is recorded
  EXPECT_EQ(rec.Reply().Code, 404);
  // The message is derived from the recorded code, as no text was given.
  EXPECT_EQ(rec.Reply().Mesg(), "Not Found");
  // A Recorder has no connection to hand over, so Hijack raises; Catch turns that into an Error
  // whose text can be compared.
  const gavel::Error err = gavel::Catch([&] { rec.Hijack(); });
  EXPECT_EQ(err.Text(), "feature not supported");
}

TEST(RoadRecorderTest, GlobalActionsRunFirst) {
  platform::http::Mux mux;
  // Registered before the global action is added, which must still run: registering an endpoint
  // may not freeze the list.
  Register(api::New("/road/global")
               ->WithHandlers(
                   handler::GET()->WithActions([](arg::Args& bag, platform::http::ResponseWriter&,
                                                  platform::http::Request&) -> ActionResult {
                     return Reply(200).WithData(arg::GetContext<std::string>(bag, "global"));
                   })),
           {&mux});
  // Process-wide: it acts only on requests that carry its header.
  AddGlobalAction([](arg::Args& bag, platform::http::ResponseWriter&,
                     platform::http::Request& r) -> ActionResult {
    const std::string v = r.header.Get("X-Road-Global");
    // Returning a reply ends the chain, so the endpoint's own action does not run.
    if (v == "stop") return Reply(418).WithHelp("stopped %d", 1);
    // The value travels in the returned bag, where the endpoint's action reads it back under
    // "global".
    if (!v.empty()) return bag.WithContext("global", v);
    // For other requests the bag goes on unchanged, which keeps the action harmless to tests that
    // run after this one.
    return bag;
  });
  for (const auto& [header, code, data] : std::vector<std::tuple<std::string, int, std::string>>{
           {"stop", 418, ""}, {"seen", 200, "seen"}}) {
    platform::http::Request r = platform::http::NewRequest("GET", "/road/global");
    r.header.Set("X-Road-Global", header);
    platform::http::Recorder w;
    mux.ServeHTTP(w, r);
    const Json env = Json::parse(w.Body());
    EXPECT_EQ(env["code"], code);
    if (code == 418) {
      // The "stop" row is judged by its message; its empty data field is not compared.
      EXPECT_EQ(env["mesg"], "stopped 1");
    } else {
      EXPECT_EQ(env["data"], data);
    }
  }
}

TEST(TokenBucketTest, BurstThenSteadyRate) {
  // A hand-moved clock, captured by reference, makes the refill times exact and spares the test
  // from sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  // Two tokens a second, at most three, and the bucket starts full: three calls pass at once and
  // the fourth fails.
  TokenBucket b(2, 3, [&now] { return now; });
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  // 0.499 s at 2 a second gives 0.998 of a token, not yet a whole one.
  now += std::chrono::milliseconds(499);
  EXPECT_FALSE(b.Allow());
  // The last millisecond completes the token at 0.5 s, so the refused call before it must not have
  // cost the fraction already gathered.
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  // Refills stop at the capacity.
  now += std::chrono::seconds(100);
  // 100 s would bring 200 tokens, but the bucket holds no more than 3.
  EXPECT_DOUBLE_EQ(b.Tokens(), 3);
  // A clock that goes back adds nothing.
  now -= std::chrono::seconds(10);
  EXPECT_DOUBLE_EQ(b.Tokens(), 3);
}

}  // namespace
}  // namespace tiller
