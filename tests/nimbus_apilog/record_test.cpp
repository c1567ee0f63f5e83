/*
 * Checks how a trace context becomes a log record and how records become JSON. NewRecord gathers
 * the fields from the context and masks sensitive arguments and reply members; EncodeBatch writes
 * the compact form for the collector, and DebugText an indented one. Masking of replies depends on
 * the route, while that of arguments goes by name. The fixture provides one request and one trace,
 * which the tests adjust before they call NewRecord.
 */
#include "nimbus/apilog/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"

namespace nimbus::apilog {
namespace {

using platform::Json;

class Records : public ::testing::Test {
 protected:
  // The trace points at the fixture's own req, so both live for the same test. EndTime lies 2500
  // ns after StartTime, which is the spent_nano expected later. The query in target must not show
  // up in api_path.
  Records() {
    req.method = "GET";
    req.path = "/api/x/7";
    req.target = "/api/x/7?t=secret";
    req.remote_addr = "10.1.2.3:5555";
    req.header.Set("User-Agent", "quillx/81 <&>");
    trace.Request = &req;
    trace.Route = "/api/x/{id}";
    trace.TraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
    trace.SpanId = "00f067aa0ba902b7";
    trace.ParentSpanId = "a3ce929d0e0e4736";
    trace.Flags = 1;
    trace.StartTime = 1'700'000'000'000'000'000;
    trace.EndTime = trace.StartTime + 2500;
  }
  platform::http::Request req;
  tiller::TraceContext trace;
};

TEST_F(Records, AllFieldsInCollectorOrder) {
  trace.Service = std::make_shared<tiller::ServiceInfo>(
      tiller::ServiceInfo{"vantor", "10.0.0.1:2273", "V1.2", "prod"});
  // A leading # or _ sends an attribute to indexes with that mark removed; the others, the empty
  // name included, go to props. So #net and net do not collide: one becomes net in indexes, the
  // other net in props.
  trace.Attrs = {{"#net", "B:7"}, {"net", "x"}, {"_k", "1"}, {"9z", "2"}, {"", "e"}};
  tiller::arg::ArgsPtr bag = tiller::arg::Args::Acquire();
  bag->Set("page", std::int64_t{2});
  // The trace holds a plain pointer, so bag has to stay alive until NewRecord has run.
  trace.Args = bag.get();
  trace.Reply = tiller::Reply(200).WithData(Json{{"a", "<b>"}});

  const Record r = NewRecord(trace, 42);
  const Json j = ToJson(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"traceparent", "prev_span", "environ", "svcname",
                                            "svcaddr", "http_method", "http_route", "api_path",
                                            "cli_addr", "user_agent", "indexes", "props", "args",
                                            "reply", "start_nano", "spent_nano", "logged_nano"}));
  // Joined from version 00, trace id, span id and the flags as two hex digits: Flags is 1, hence
  // the final 01.
  EXPECT_EQ(j["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(j["prev_span"], "a3ce929d0e0e4736");
  EXPECT_EQ(j["environ"], "prod");
  EXPECT_EQ(j["svcname"], "vantor");
  EXPECT_EQ(j["svcaddr"], "10.0.0.1:2273");
  EXPECT_EQ(j["http_method"], "GET");
  EXPECT_EQ(j["http_route"], "/api/x/{id}");
  EXPECT_EQ(j["api_path"], "/api/x/7");
  EXPECT_EQ(j["cli_addr"], "10.1.2.3:5555");
  EXPECT_EQ(j["user_agent"], "quillx/81 <&>");
  EXPECT_EQ(platform::WriteJson(j["indexes"]), R"({"k":"1","net":"B:7"})");
  EXPECT_EQ(platform::WriteJson(j["props"]), R"({"":"e","9z":"2","net":"x"})");
  EXPECT_EQ(j["args"], R"({"page":[2]})");
  EXPECT_EQ(j["reply"], trace.Reply->String());
  EXPECT_EQ(j["start_nano"], trace.StartTime);
  EXPECT_EQ(j["spent_nano"], 2500);
  EXPECT_EQ(j["logged_nano"], 42);
}

TEST_F(Records, MissingSourcesGiveEmptyFields) {
  // No request, service, arguments or reply are attached. The fields must still be present but
  // empty, and the flags end as 00.
  tiller::TraceContext bare;
  bare.TraceId = trace.TraceId;
  bare.SpanId = trace.SpanId;
  const std::string text = EncodeBatch({NewRecord(bare, 7)});
  EXPECT_EQ(text,
            R"([{"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00",)"
            R"("prev_span":"","environ":"","svcname":"","svcaddr":"","http_method":"",)"
            R"("http_route":"","api_path":"","cli_addr":"","user_agent":"","indexes":{},)"
            R"("props":{},"args":"","reply":"","start_nano":0,"spent_nano":0,"logged_nano":7}])"
            "\n");
}

TEST_F(Records, TwoJsonStyles) {
  const Record r = NewRecord(trace, 1);
  const std::string batch = EncodeBatch({r, r});
  EXPECT_EQ(batch.back(), '\n');
  // The first line break found is the last character, so the whole batch is on one line.
  EXPECT_EQ(batch.find('\n'), batch.size() - 1);  // compact
  EXPECT_NE(batch.find(R"(quillx/81 \u003c\u0026\u003e)"), std::string::npos) << batch;
  EXPECT_EQ(platform::ParseJson(batch).size(), 2u);
  EXPECT_EQ(EncodeBatch({}), "[]\n");

  const std::string dbg = DebugText(r);
  EXPECT_TRUE(dbg.starts_with("{\n    \"traceparent\": ")) << dbg;
  EXPECT_NE(dbg.find(R"("user_agent": "quillx/81 <&>")"), std::string::npos) << dbg;
  EXPECT_TRUE(dbg.ends_with("}\n"));
}

// Access tokens and gateway keys never reach the collector in clear.
TEST_F(Records, SecretsAreMasked) {
  tiller::arg::ArgsPtr bag = tiller::arg::Args::Acquire();
  // The name t is given once typed and twice as an extra. One masked entry is expected, so the
  // extras of that name add none.
  bag->Set("t", std::string("tok-typed"));
  bag->Set("page", std::int64_t{3});
  bag->SetExtras({{"t", {"tok-extra", "tok-2"}}, {"q", {"<x>"}}});
  trace.Args = bag.get();

  struct Case {
    std::string route;
    Json data;
    std::string want_data;  // the reply's "data" as written in the record
  };
  const std::string key(512, 'a');
  const std::vector<Case> cases = {
      {"/api/login", Json{{"expire", 1715225916000}, {"token", "tok-login"}},
       R"({"expire":1715225916000,"token":"******"})"},
      {"/api/networks",
       Json::array({Json{{"name", "B:1"}, {"key", key}}, Json{{"name", "B:2"}, {"key", key}}}),
       R"([{"name":"B:1","key":"******"},{"name":"B:2","key":"******"}])"},
      {"/api/networks", Json::array(), "[]"},
      {"/api/auth", Json{{"token", "kept"}}, R"({"token":"kept"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // The route selects what is masked: token for login, and key in the list entries for networks.
    // A token member under /api/auth is kept.
    trace.Route = c.route;
    trace.Reply = tiller::Reply(200).WithData(c.data);
    const Record r = NewRecord(trace, 1);
    EXPECT_EQ(r.Args, R"({"page":[3],"q":["\u003cx\u003e"],"t":["******"]})");
    const Json reply = platform::ParseJson(r.Reply);
    EXPECT_EQ(platform::WriteJson(reply["data"]), c.want_data);
    EXPECT_EQ(r.Reply.find("tok-"), std::string::npos);
    EXPECT_EQ(r.Reply.find(key), std::string::npos);
  }
}

// Has no JSON form, which makes the encoding of a bag that holds it fail.
struct NoJson {};

TEST(MaskedArgs, OnlyTheTokenArgumentAndNeverInClear) {
  // Builds a bag from extras and a variable number of name and value pairs, which the fold
  // expression sets one by one.
  const auto masked = [](tiller::param::RawValues extras, auto&&... typed) {
    tiller::arg::ArgsPtr bag = tiller::arg::Args::Acquire();
    bag->SetExtras(std::move(extras));
    (bag->Set(typed.first, typed.second), ...);
    return MaskedArgs(*bag);
  };
  // Both values of t are masked one by one, while tt is left alone, as the name must match as a
  // whole.
  EXPECT_EQ(masked({{"t", {"a", "b"}}, {"tt", {"c"}}}), R"({"t":["******","******"],"tt":["c"]})");
  EXPECT_EQ(masked({{"x", {"\"t\""}}}), R"({"x":["\"t\""]})");
  EXPECT_EQ(masked({}, std::pair{"page", 1.5}, std::pair{"t", std::int64_t{7}}),
            R"({"page":[1.5],"t":["******"]})");
  // Cookies keep their names as sent.
  EXPECT_EQ(masked({{" T", {"a"}}}), R"({" T":["******"]})");
  EXPECT_EQ(masked({}), "{}");

  // More members than outside JSON may have: still masked, as every other bag.
  tiller::param::RawValues many{{"t", {"tok-many"}}};
  // The loop includes 4096, so it adds 4097 names, and t makes 4098.
  for (int i = 0; i <= 4096; ++i) many["x" + std::to_string(i)] = {"1"};
  const std::string text = masked(many);
  EXPECT_EQ(text.find("tok-many"), std::string::npos);
  EXPECT_NE(text.find(R"("t":["******"])"), std::string::npos);

  // A value without a JSON form: no values at all rather than the token in clear.
  EXPECT_EQ(masked({{"t", {"tok-odd"}}}, std::pair{"odd", NoJson{}}), "");
}

// A reply of the secret routes that cannot be masked goes without its payload; the URL that
// the refusal of an unreadable body echoes goes without its query.
TEST_F(Records, RepliesThatCannotBeMaskedLoseTheSecretPart) {
  trace.Route = "/api/login";
  // The payload is raw bytes rather than JSON, so there is no member to mask and it is left out.
  trace.Reply = tiller::Reply::RawReply(200).WithData(tiller::Bytes{"tok-raw"});
  EXPECT_EQ(NewRecord(trace, 1).Reply.find("tok-raw"), std::string::npos);

  trace.Route = "/api/node";
  trace.Reply = tiller::Reply(500).WithData(
      Json{{"func", "parseArgs"}, {"method", "POST"}, {"uri", "/api/node?x=1&t=tok-uri"}});
  const Json reply = platform::ParseJson(NewRecord(trace, 1).Reply);
  // What follows the question mark is replaced as a whole, x=1 included.
  EXPECT_EQ(reply["data"]["uri"], "/api/node?******");
  EXPECT_EQ(reply["data"]["func"], "parseArgs");
  // Without func and method the data is not taken for such a refusal, so the query is kept despite
  // the same status and path.
  trace.Reply = tiller::Reply(500).WithData(Json{{"uri", "/api/node?t=kept"}});
  EXPECT_EQ(platform::ParseJson(NewRecord(trace, 1).Reply)["data"]["uri"], "/api/node?t=kept");
}

}  // namespace
}  // namespace nimbus::apilog
