// Declaration and registry of endpoints, the manifest "/api" with its filters, and gzip, on a
// real socket where the wire matters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework_texts.h"
#include "loopback.h"
#include "platform/http/recorder.h"
#include "support/http_client/raw_client.h"
#include "tiller/api/api.h"
#include "tiller/param/checker.h"

namespace tiller {
namespace {

using platform::Json;
using support::http::RawClient;
using support::http::Response;
using testing::RawRequest;

// The smallest useful action: it ignores its arguments and returns a reply whose data the tests
// can recognise in the JSON envelope.
ActionResult Ok(arg::Args&, platform::http::ResponseWriter&, platform::http::Request&) {
  return Reply(200).WithData("ok");
}

// Inflates a complete gzip stream in pieces of up to 4096 bytes. The loop runs while zlib reports
// Z_OK and must end with Z_STREAM_END; a truncated stream ends it with another code and fails the
// expectation below.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window size (32 KiB), and adding 16 makes zlib demand a gzip header and
  // trailer, so a bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares its input pointer without const by default, but inflate does not write to the
  // input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what remains free in the buffer, so the difference is the number of bytes
    // produced in this round.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(DeclarationTest, RecordsAndHandlers) {
  // A missing leading slash is added, and the "..." of the catch-all segment is not part of the
  // argument's name.
  auto a = api::New("decl/x/{id}/{rest...}");
  EXPECT_EQ(a->Endpoint(), "/decl/x/{id}/{rest...}");
  EXPECT_EQ(a->PathArgs(), (std::vector<std::string>{"id", "rest"}));

  // Tag names are trimmed and lowercased before they are stored, so these two entries merge under
  // "status" and keep their values in the order given.
  auto h = handler::GET()->WithTags({{" Status ", "a"}, {"status", "b"}});
  EXPECT_EQ(h->Tags(), (TagMap{{"status", {"a", "b"}}}));

  // Both handlers are for GET. The later one replaces the earlier, which leaves one handler with
  // the formatted help "second 2".
  auto first = handler::GET()->WithHelp("first");
  auto second = handler::GET()->WithHelp("second %d", 2);
  a->WithHandlers(first, second);
  ASSERT_EQ(a->Handlers().size(), 1u);
  EXPECT_EQ(a->Handlers().at("GET")->Help(nullptr), (std::vector<std::string>{"second 2"}));

  // Parameter names are normalised before the comparison, so " N " collides with "n". The failure
  // comes at declaration, before the endpoint is registered.
  try {
    handler::GET()->WithParams(param::New<std::string>("n"), param::New<std::int64_t>(" N "));
    FAIL() << "no failure";
  } catch (const gavel::Failure& f) {
    EXPECT_STREQ(f.what(), "duplicated param: n");
  }
}

TEST(DeclarationTest, RegisterMountsTwiceForSlashQuestionAndRefusesDuplicates) {
  platform::http::Mux mux;
  // The "?" makes the trailing slash optional: one declaration yields the patterns "/decl/tree/"
  // and "/decl/tree", both leading to the same API object.
  auto a = api::New("/decl/tree/?")->WithHandlers(handler::GET()->WithActions(Ok));
  Register(a, {&mux});
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"/decl/tree/", "/decl/tree"}));
  // The registry is shared by the whole process, not kept per multiplexer. That is why the tests
  // here use prefixes of their own, "/decl/" and "/mf/".
  const auto reg = Registered();
  EXPECT_EQ(reg.at("/decl/tree/"), a);
  EXPECT_EQ(reg.at("/decl/tree"), a);
  // The second target works because a pattern ending in a slash also serves the paths below it.
  for (const char* target : {"/decl/tree", "/decl/tree/below"}) {
    platform::http::Request r = platform::http::NewRequest("GET", target);
    platform::http::Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(Json::parse(w.Body())["data"], "ok") << target;
  }
  // The form without the slash was taken by the first registration, so declaring it separately
  // must throw.
  EXPECT_THROW(Register(api::New("/decl/tree"), {&mux}), std::logic_error);
}

// The manifest over endpoints of its own prefix, served on a real socket.
class ManifestTest : public ::testing::Test {
 protected:
  // Runs once for the suite. All endpoints are mounted before the server starts, so its thread
  // does not read the multiplexer while it is being filled.
  static void SetUpTestSuite() {
    testing::InstallFrameworkTexts();
    mux_ = new platform::http::Mux;
    const auto reg = [](api::APIPtr a) { Register(std::move(a), {mux_}); };
    // The details of this endpoint are checked later: the hidden DELETE must not be listed, the
    // replies are declared as 404 before 200 to show sorting, and the help text has a blank line
    // and an indented part.
    reg(api::New("/mf/node")
            ->WithHandlers(
                handler::GET()
                    ->WithHelp("One node.\n\n  Details\n  here")
                    ->WithParams(param::New<std::string>("Sn")->IsRequired()->WithHelp("Serial"),
                                 param::New<std::int64_t>("limit")->WithDefault(10)->WithCheckers(
                                     param::ValueBetween(1, 100)))
                    ->WithReplySpec(Reply(404), Reply(200).WithData("node"))
                    ->WithActions(Ok),
                handler::New("POST")->WithActions(Ok), handler::New("DELETE")->Hidden()));
    reg(api::New("/mf/nodes")
            ->WithHandlers(handler::GET()->WithTags({{"status", "obsoleted"}})->WithActions(Ok)));
    // "b" is registered before "a" so that a sorted manifest can be told from one in registration
    // order.
    reg(api::New("/mf/hub/b")->WithHandlers(handler::GET()->WithActions(Ok)));
    reg(api::New("/mf/hub/a")->WithHandlers(handler::New("POST")->WithActions(Ok)));
    // The parameter "ID" is meant for the path segment {id}; the match ignores case.
    reg(api::New("/mf/item/{id}")
            ->WithHandlers(handler::GET()
                               ->WithParams(param::New<std::string>("ID"),
                                            param::New<std::string>("kind")->WithCheckers(
                                                param::ValueIsOneOf("a", "b")))
                               ->WithActions(Ok)));
    // Both methods write the same text, so a difference between their replies comes from the gzip
    // rule alone.
    reg(api::New("/mf/gz")->EnableGZIP()->WithHandlers(handler::GET()->WithActions(BigText),
                                                       handler::New("POST")->WithActions(BigText)));
    // The manifest is an endpoint like the others and therefore lists itself.
    reg(ListAPIs("mf/api", nullptr));
    server_ = new testing::LoopbackServer(*mux_);
  }
  // The server goes first: its destructor stops and joins the thread that still serves through the
  // multiplexer.
  static void TearDownTestSuite() {
    delete server_;
    delete mux_;
  }

  // A body long enough to go out in several pieces; Content-Length set as a handler might.
  static ActionResult BigText(arg::Args&, platform::http::ResponseWriter& w,
                              platform::http::Request&) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    // This length is right for the plain text only. If it survived compression, the client would
    // wait for the wrong number of bytes.
    w.Headers().Set("Content-Length", std::to_string(text.size()));
    w.Write(text.substr(0, 1000));
    // An empty write in the middle must neither end the body nor disturb the compressed stream.
    w.Write("");
    w.Write(text.substr(1000));
    // Tells the framework that the action has written the response itself, so no JSON envelope is
    // added.
    return Done{};
  }

  // Each call opens its own connection, so no test depends on what an earlier one left on a
  // socket.
  static Response Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    RawClient c(server_->Port());
    c.Send(RawRequest("GET", target, headers));
    return c.ReadResponse();
  }
  // "endpoint method" of every entry of a manifest reply.
  static std::vector<std::string> Listed(const Json& env) {
    std::vector<std::string> out;
    for (const Json& e : env["data"]) {
      out.push_back(e["endpoint"].get<std::string>() + " " + e["method"].get<std::string>());
    }
    return out;
  }

  // These are static because gtest makes a new fixture object for each test, while the server has
  // to last for the whole suite.
  static platform::http::Mux* mux_;
  static testing::LoopbackServer* server_;
};
platform::http::Mux* ManifestTest::mux_ = nullptr;
testing::LoopbackServer* ManifestTest::server_ = nullptr;

TEST_F(ManifestTest, FiltersByEndpointMethodAndTags) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // An endpoint that exists is matched exactly: "/mf/node" leaves out "/mf/nodes". Other text acts
  // as a prefix, so "/mf/n" reaches both. For tags, "status:" with no value selects entries
  // lacking that tag, and a comma joins alternatives: "status:obsoleted,status:" gives the tagged
  // and the untagged entries. The case with tags alone searches the whole registry, so another
  // registered endpoint tagged this way would change its result.
  const std::vector<Case> cases = {
      {"?endpoint=/mf/",
       {"/mf/api GET", "/mf/gz GET", "/mf/gz POST", "/mf/hub/a POST", "/mf/hub/b GET",
        "/mf/item/{id} GET", "/mf/node GET", "/mf/node POST", "/mf/nodes GET"}},
      {"?endpoint=/mf/node", {"/mf/node GET", "/mf/node POST"}},
      {"?endpoint=/mf/hub", {"/mf/hub/a POST", "/mf/hub/b GET"}},
      {"?endpoint=/mf/&method=post", {"/mf/gz POST", "/mf/hub/a POST", "/mf/node POST"}},
      {"?endpoint=/mf/&method=POST", {"/mf/gz POST", "/mf/hub/a POST", "/mf/node POST"}},
      {"?tags=status:obsoleted", {"/mf/nodes GET"}},
      {"?endpoint=/mf/n&tags=Status:", {"/mf/node GET", "/mf/node POST"}},
      {"?endpoint=/mf/n&tags=status:obsoleted,status:",
       {"/mf/node GET", "/mf/node POST", "/mf/nodes GET"}},
  };
  for (const Case& c : cases) {
    const Response r = Get("/mf/api" + c.query);
    ASSERT_EQ(r.status, 200);
    const Json env = Json::parse(r.body);
    EXPECT_EQ(env["code"], 200) << c.query;
    EXPECT_FALSE(env.contains("mesg")) << c.query;
    EXPECT_EQ(Listed(env), c.want) << c.query;
  }

  // With no arguments every registered endpoint is listed, the manifest itself among them.
  const Json all = Json::parse(Get("/mf/api").body);
  // The full list is not compared, since endpoints registered by other tests in the same process
  // may appear in it. Order and membership hold either way.
  const std::vector<std::string> listed = Listed(all);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "/mf/api GET"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "/mf/node DELETE"), listed.end());
}

TEST_F(ManifestTest, BadArgumentsAndNoMatch) {
  struct Case {
    std::string query;
    std::int64_t code;
    std::string mesg;
    std::string data;
  };
  // PUT fails the parameter check and gives 400. DELETE is an accepted value, but the handler is
  // hidden, so the search finds nothing and gives 404. A 400 carries two messages: the first goes
  // to "mesg", the second to "data".
  const std::vector<Case> cases = {
      {"?endpoint=mf", 400, "Must start with `/`", "'mf' does not start with '/' (arg: endpoint)"},
      {"?method=PUT", 400, "GET/POST/DELETE (case-insensitive)",
       "case-insensitive text 'PUT' is not allowed (arg: method)"},
      {"?endpoint=/nowhere", 404, "No matching endpoint", ""},
      {"?endpoint=/mf/node&method=delete", 404, "No matching endpoint", ""},
      {"?endpoint=/mf/&tags=nothing", 404, "No matching endpoint", ""},
  };
  for (const Case& c : cases) {
    const Json env = Json::parse(Get("/mf/api" + c.query).body);
    EXPECT_EQ(env["code"], c.code) << c.query;
    EXPECT_EQ(env["mesg"], c.mesg) << c.query;
    // The data column is a mere filler in the 404 cases, so it is compared for 400 alone.
    if (c.code == 400) {
      EXPECT_EQ(env["data"], c.data) << c.query;
    }
  }
}

TEST_F(ManifestTest, EntriesDescribeParamsOutputAndHelp) {
  const Json env = Json::parse(Get("/mf/api?endpoint=/mf/node&method=GET").body);
  ASSERT_EQ(env["data"].size(), 1u);
  const Json& e = env["data"][0];
  // Members in their declared order.
  std::vector<std::string> keys;
  // Members without content are left out: this handler has no tags, so no "tags" key appears.
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "method", "help", "params", "output"}));
  // The blank line splits the help into two paragraphs, and the common indentation of the second
  // is removed.
  EXPECT_EQ(e["help"], Json::parse(R"(["One node.", "Details\nhere"])"));
  // Parameters are sorted by name, so "limit" comes before "sn" although it was declared second.
  // Names are lowercased, and the default 10 is given as the string "10".
  EXPECT_EQ(platform::WriteJson(e["params"]),
            R"([{"default":"10","name":"limit","type":"int64","rules":[["value between 1~100"]],)"
            R"("required":false},{"name":"sn","type":"string","help":["Serial"],)"
            R"("required":true}])");
  // Output entries are sorted by code, so 200 comes first here despite being declared after 404.
  ASSERT_EQ(e["output"].size(), 2u);
  EXPECT_EQ(e["output"][0]["spec"]["code"], 200);
  EXPECT_EQ(e["output"][0]["spec"]["data"], "node");
  EXPECT_EQ(e["output"][0]["mime"], "application/json");
  EXPECT_EQ(e["output"][0]["raw"], false);
  EXPECT_EQ(e["output"][1]["spec"]["code"], 404);

  // A name in braces in the path is required; framework rule texts follow the language.
  const Json item =
      Json::parse(Get("/mf/api?endpoint=/mf/item/%7Bid%7D", {"Accept-Language: zh-CN"}).body);
  const Json& params = item["data"][0]["params"];
  EXPECT_EQ(params[0]["name"], "id");
  EXPECT_EQ(params[0]["required"], true);
  EXPECT_EQ(params[1]["rules"], Json::parse(R"([["下列值之一：'a', 'b'"]])"));

  // With tagsonly the endpoint filter has no effect: "/ignored" matches nothing, yet the reply is
  // 200 with one entry that gathers the tags in use. Handlers that were declared but not
  // registered do not contribute.
  const Json tags = Json::parse(Get("/mf/api?tagsonly=true&endpoint=/ignored").body);
  EXPECT_EQ(tags["code"], 200);
  ASSERT_EQ(tags["data"].size(), 1u);
  EXPECT_EQ(tags["data"][0]["tags"]["status"], Json::array({"obsoleted"}));
}

TEST_F(ManifestTest, GzipOnlyForGetAskingForIt) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";

  // gzip need not come first or have full weight; 0.5 is enough to accept it.
  Response r = Get("/mf/gz", {"Accept-Encoding: deflate, gzip;q=0.5"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  // The handler's Content-Length (of the plain text) is gone; the server frames the rest.
  EXPECT_NE(r.Header("Content-Length"), std::to_string(plain.size()));
  EXPECT_EQ(Gunzip(r.body), plain);

  r = Get("/mf/gz");
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body, plain);

  // The Get helper cannot send a POST, so this request is built by hand. The header asks for gzip,
  // but POST replies stay plain.
  RawClient c(server_->Port());
  c.Send(RawRequest("POST", "/mf/gz", {"Accept-Encoding: gzip"}));
  r = c.ReadResponse();
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.body, plain);

  // The manifest compresses its envelope; compressors are reused across requests.
  for (int i = 0; i < 3; ++i) {
    // State left over in a reused compressor would spoil a later reply, so each of the three
    // rounds is unpacked and compared.
    r = Get("/mf/api?endpoint=/mf/hub", {"Accept-Encoding: gzip"});
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(Listed(Json::parse(Gunzip(r.body))),
              (std::vector<std::string>{"/mf/hub/a POST", "/mf/hub/b GET"}));
  }
}

}  // namespace
}  // namespace tiller
