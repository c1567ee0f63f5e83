// The upload handler behind the real HTTP server on loopback: the protocol as clients drive
// it, with the bytes of every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "ferry/ferry.h"
#include "ferry/files.h"
#include "support/http_client/raw_client.h"
#include "tiller/loopback.h"

namespace ferry {
namespace {

namespace fs = std::filesystem;
using support::http::RawClient;
using support::http::Response;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using tiller::testing::LoopbackServer;
using tiller::testing::RawRequest;

// Drives the upload handler over real HTTP and compares whole response bodies byte for byte. A
// test adjusts cfg_ and then calls Start, which builds the handler, routes /api/upload to it and
// serves it. Post and Send then make requests, and the outcome is checked both in the answer and
// on disk under the Queue and Store directories. The result of an upload is read from the code
// field of the body, since the HTTP status stays 200 even for refusals. The last test builds
// handlers without a server, to check defaults and directory failures.
constexpr char kOctet[] = "Content-Type: application/octet-stream";
constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded";
// The boundary must stay the same as the one Multipart() writes, or the server finds no parts in
// the body.
constexpr char kMultipart[] = "Content-Type: multipart/form-data; boundary=XyZ";

struct Part {
  std::string name;
  std::string data;
  std::string filename = "";  // a file part when not empty
};

// Parts are written in the order given, so a test decides whether a field comes before or after
// the file. Nothing is escaped: names must hold no quotes and data must not contain the boundary
// line.
std::string Multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

// The expected reply without a data field. mesg is pasted in as it is, so it must need no JSON
// escaping; the test that expects quotes in its reply spells out the whole body instead.
std::string Answer(int code, const std::string& mesg) {
  return "{\"mesg\":\"" + mesg + "\",\"code\":" + std::to_string(code) + "}\n";
}
// idx is the lowest chunk still missing, not the one after the chunk just sent. "0" means that no
// chunk is missing and the upload waits for its md5 confirmation, as in verify mode.
std::string Awaiting(const std::string& idx) {
  return "{\"data\":\"" + idx + "\",\"mesg\":\"awaiting next chunk\",\"code\":100}\n";
}
const std::string kUploaded =
    "{\"data\":\"\",\"mesg\":\"file uploaded successfully\",\"code\":200}\n";

class HandlerTest : public ::testing::Test {
 protected:
  // Only paths and settings are prepared here, so that a test can still change cfg_ before Start.
  // The limit is 1048576 bytes, the number the settings reply must show.
  void SetUp() override {
    cfg_.Queue = dir_.path() + "/queue";
    cfg_.Store = dir_.path() + "/store";
    cfg_.Limit = 1 << 20;
    cfg_.CORS = true;
  }

  // Builds the handler over cfg_ and serves it; configure runs before it is mounted.
  void Start(const std::function<void(Handler&)>& configure = nullptr) {
    MergeWorker().Start();  // the process's merge task, kept to the end of the test binary
    gavel::Error err;
    handler_ = NewHandler(&cfg_, &err);
    ASSERT_TRUE(handler_) << err.Text();
    // The logger can run while the test thread is reading logged_, hence the lock on both sides.
    handler_->WithLogger([this](std::string_view t) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(t);
    });
    if (configure) configure(*handler_);
    mux_.Handle("/api/upload", handler_->AsHandler());
    platform::http::ServerOptions options;
    // The target still carries its query string, so the path is matched as a prefix. Streaming
    // lets the handler work on a body that has not fully arrived, which the rate control test
    // depends on: it looks for a temporary file after half the body.
    options.streams_body = [](std::string_view target) {
      return target.starts_with("/api/upload");
    };
    server_ = std::make_unique<LoopbackServer>(mux_, std::move(options));
  }

  Response Send(std::string_view method, const std::string& target,
                std::vector<std::string> headers, const std::string& body = "") {
    return support::http::RoundTrip(server_->Port(), RawRequest(method, target, headers, body));
  }
  // The query goes into the target unencoded, so callers write escapes such as %2F or %00
  // themselves. A form post with no body has no "file" field and therefore acts as a status query.
  Response Post(const std::string& query, const char* type, const std::string& body = "",
                std::vector<std::string> more = {}) {
    more.insert(more.begin(), type);
    return Send("POST", "/api/upload?" + query, more, body);
  }

  // Every file under the work directories (spill files included).
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cfg_.Queue))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), cfg_.Queue).string());
    return out;
  }

  // Declared first and so destroyed last, after the server whose handler writes below it.
  test::TempDir dir_;
  Config cfg_;
  std::shared_ptr<Handler> handler_;
  platform::http::Mux mux_;
  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

// CORS is on in the fixture, yet the settings reply carries no CORS header, which shows that
// "spec" is answered before CORS handling. The posted body has no effect on the answer.
TEST_F(HandlerTest, SettingsQueryComesBeforeCors) {
  cfg_.Check = true;
  cfg_.Chunk = 100;
  cfg_.Conns = 2;
  Start();
  const Response r = Post("spec", kOctet, "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"check\":true,\"chunk\":100,\"conns\":2,\"limit\":1048576,\"verify\":false}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(HandlerTest, CorsAnswersOptions) {
  Start();
  const Response r = Send("OPTIONS", "/api/upload", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
}

// With CORS off, OPTIONS gets no special treatment: it goes through the upload path and fails
// there for want of a Content-Type.
TEST_F(HandlerTest, WithoutCorsOptionsIsAnUploadRequest) {
  cfg_.CORS = false;
  Start();
  const Response r = Send("OPTIONS", "/api/upload", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Answer(400, "mime: no media type"));
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(HandlerTest, ChunksInAndOutOfOrder) {
  Start();
  // Chunk 3 arrives first, so the lowest gap is 1. After chunk 1 the gap moves to 2, and chunk 2
  // completes the set, which is joined by index and not by arrival.
  EXPECT_EQ(Post("t=tok&name=f.bin&cnt=3&idx=3", kOctet, "ccc").body, Awaiting("1"));
  EXPECT_EQ(Post("t=tok&name=f.bin&cnt=3&idx=1", kOctet, "aaa").body, Awaiting("2"));
  EXPECT_EQ(Post("t=tok&name=f.bin&cnt=3", kForm).body, Awaiting("2"));  // status query
  const Response done = Post("t=tok&name=f.bin&cnt=3&idx=2", kOctet, "bbb");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("Content-Type"), "application/json");
  EXPECT_EQ(done.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(done.body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/f.bin"), "aaabbbccc");
  EXPECT_THAT(QueueFiles(), IsEmpty());
  // The work files are gone by now, so this status query is answered from the stored file.
  EXPECT_EQ(Post("t=tok&name=f.bin&cnt=3", kForm).body, kUploaded);
  EXPECT_EQ(Post("t=tok&name=none", kForm).body, Answer(404, "file not found"));
}

TEST_F(HandlerTest, MultipartAndFormSources) {
  Start();
  // fields after the file part; the query beats the form, the form beats cookies
  const std::string body = Multipart({{"file", "multi", "orig.bin"},
                                      {"name", "form.bin"},
                                      {"cnt", "5"},
                                      {"md5", "4E12B82C3F7A1C8D5B6B0C2F0C42E5B6"}});
  // Had the form's cnt=5 or the cookie's cnt=7 won over the query's cnt=1, the upload would not
  // fit a single-chunk set. The md5 field follows the file part, so its mismatch proves that later
  // fields are still read. The digest is sent in upper case and reported in lower case.
  const Response r =
      Post("t=tok&cnt=1", kMultipart, body, {"Cookie: name=cookie.bin; cnt=7", "Cookie: idx=1"});
  EXPECT_EQ(r.body, Answer(400, "md5 mismatch, given: 4e12b82c3f7a1c8d5b6b0c2f0c42e5b6, actual: " +
                                    TextMd5("multi")));
  // The same upload without the md5 is accepted, and the stored name shows that the form's name
  // beat the cookie's.
  EXPECT_EQ(Post("t=tok&cnt=1", kMultipart,
                 Multipart({{"file", "multi", "orig.bin"}, {"name", "form.bin"}, {"cnt", "5"}}),
                 {"Cookie: name=cookie.bin; cnt=7"})
                .body,
            kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/form.bin"), "multi");
  // no name anywhere: the file part's own name
  EXPECT_EQ(Post("t=tok", kMultipart, Multipart({{"file", "own", "dir\\x/own.bin"}})).body,
            kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/own.bin"), "own");
  // a cookie counts when nothing else names the value
  EXPECT_EQ(Post("t=tok", kOctet, "oct", {"Cookie: name=cookie.bin"}).body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/cookie.bin"), "oct");
  // the text field "file" of a plain form
  EXPECT_EQ(Post("t=tok", kForm, "name=text.bin&file=plain+text").body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/text.bin"), "plain text");
  EXPECT_THAT(QueueFiles(), IsEmpty());
}

TEST_F(HandlerTest, TokenComesFromTheQueryOrDefaultsToHostAndName) {
  Start();
  const std::string body = Multipart({{"t", "evil"}, {"file", "one", "x"}});
  EXPECT_EQ(Post("name=shared.bin&cnt=2", kMultipart, body, {"Cookie: t=evil2"}).body,
            Awaiting("2"));
  const std::string token = TextMd5("127.0.0.1:shared.bin");
  EXPECT_THAT(QueueFiles(), UnorderedElementsAre(token + "/shared.bin.chunk_1_of_2"));
  // This request gives no token either, yet it completes the set: same host and same name lead to
  // the same default token.
  EXPECT_EQ(Post("name=shared.bin&cnt=2&idx=2", kOctet, "two").body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/shared.bin"), "onetwo");
}

TEST_F(HandlerTest, RefusalsAreWordedExactlyAndStoreNothing) {
  Start();
  // Written out by hand because this refusal has an object as its data, with the parse error, the
  // key and the value given. An empty cnt is an error here and not the same as a cnt left out.
  const std::string not_int =
      "{\"data\":{\"err\":\"parseInt: parsing \\\"\\\": invalid syntax\",\"key\":\"cnt\",\"val\":"
      "\"\"},\"mesg\":\"not a valid integer\",\"code\":400}\n";
  struct Case {
    std::string query;
    const char* type;
    std::string body;
    std::string want;
  };
  // Each row breaks one rule. A multipart "file" without a filename is a text field and does not
  // count as the file component. Names and tokens are judged after percent-decoding, so a%2Fb is
  // refused as a/b and %00 as a NUL byte.
  const Case cases[] = {
      {"t=tok&name=a&cnt=0", kOctet, "x", Answer(400, "'cnt' must be positive, given '0'")},
      {"t=tok&name=a&cnt=", kOctet, "x", not_int},
      {"t=tok&name=a&idx=-2", kOctet, "x", Answer(400, "'idx' must be positive, given '-2'")},
      {"t=tok&name=a&size=-1", kOctet, "x", Answer(400, "'size' must not be negative, given '-1'")},
      {"t=tok", kOctet, "x", Answer(400, "missing 'name'")},
      {"t=tok", kForm, "file=x", Answer(400, "missing 'name'")},
      {"t=tok&name=a", kMultipart, Multipart({{"file", "1", "a"}, {"file", "2", "b"}}),
       Answer(400, "invalid multipart form (file header count not 1)")},
      {"t=tok&name=a", kMultipart, Multipart({{"file", "1"}}),
       Answer(400, "invalid multipart form (no matching file component)")},
      {"t=tok&name=..", kOctet, "x", Answer(400, "invalid 'name': not a single path component")},
      {"t=tok&name=a%00b", kOctet, "x", Answer(400, "invalid 'name': not a single path component")},
      {"t=a%2Fb&name=a", kOctet, "x",
       Answer(400, "invalid token 't': not a single path component")},
      {"t=x%00&name=a", kOctet, "x", Answer(400, "invalid token 't': not a single path component")},
      {"t=tok&name=a&size=2", kOctet, "x", Answer(400, "size mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r = Post(c.query, c.type, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  // Post always adds a Content-Type, so the request without one goes through Send.
  EXPECT_EQ(Send("POST", "/api/upload?t=tok&name=a", {}, "x").body,
            Answer(400, "mime: no media type"));
  EXPECT_THAT(QueueFiles(), IsEmpty());
  EXPECT_THAT(test::Entries(cfg_.Store), IsEmpty());
}

TEST_F(HandlerTest, CheckModeNeedsMd5) {
  cfg_.Check = true;
  Start();
  EXPECT_EQ(Post("t=tok&name=a", kOctet, "x").body, Answer(400, "missing 'md5'"));
  EXPECT_EQ(Post("t=tok&name=a&md5=" + TextMd5("x"), kOctet, "x").body, kUploaded);
}

TEST_F(HandlerTest, BodyCapExactlyAndOneByteMore) {
  cfg_.Chunk = 100;
  Start();
  // The body may exceed the chunk size by 2048 bytes, which leaves room for multipart framing. A
  // raw body of 2148 bytes is thus read in full and refused for its chunk size, while 2149 bytes
  // hit the read limit and give 413.
  const std::size_t cap = 100 + 2048;
  EXPECT_EQ(Post("t=tok&name=a", kOctet, std::string(cap, 'x')).body,
            Answer(400, "chunk size 2148 exceeds limit 100"));
  EXPECT_EQ(Post("t=tok&name=a", kOctet, std::string(cap + 1, 'x')).body,
            Answer(413, "read limit exceeded"));
  {
    std::lock_guard lock(mu_);
    // Exactly one entry: the chunk size refusal before it is not logged.
    EXPECT_THAT(logged_, ::testing::ElementsAre("read limit exceeded\n"));
  }
  const std::string framed = Multipart({{"file", "", "a"}});
  // The framing is measured with empty data and the rest filled up, so that the whole body, and
  // not the file, is 2149 bytes long.
  const std::string big = Multipart({{"file", std::string(cap + 1 - framed.size(), 'y'), "a"}});
  ASSERT_EQ(big.size(), cap + 1);
  EXPECT_EQ(Post("t=tok&name=a", kMultipart, big).body, Answer(413, "read limit exceeded"));
  // "file=" takes 5 of the bytes: 5 + 2144 is one over the cap. With 2143 bytes of text the body
  // fits exactly, and the refusal then names the size of the decoded text.
  EXPECT_EQ(Post("t=tok&name=a", kForm, "file=" + std::string(cap + 1 - 5, 'z')).body,
            Answer(413, "read limit exceeded"));
  EXPECT_EQ(Post("t=tok&name=a", kForm, "file=" + std::string(cap - 5, 'z')).body,
            Answer(400, "chunk size 2143 exceeds limit 100"));
  EXPECT_EQ(Post("t=tok&name=a", kOctet, std::string(100, 'x')).body, kUploaded);
  EXPECT_THAT(QueueFiles(), IsEmpty());
}

TEST_F(HandlerTest, WithoutChunkSizeTheFileLimitCapsTheBody) {
  cfg_.Limit = 1000;
  Start();
  // With no chunk size set, the cap comes from the file limit: 1000 + 2048 = 3048 bytes.
  const std::size_t cap = static_cast<std::size_t>(BodyCap(cfg_));
  ASSERT_EQ(cap, 1000u + 2048);
  // Within the cap the limit refuses the file; past it the cap does.
  EXPECT_EQ(Post("t=tok&name=big", kOctet, std::string(cap, 'b')).body,
            Answer(413, "file too large"));
  EXPECT_EQ(Post("t=tok&name=big", kOctet, std::string(cap + 1, 'b')).body,
            Answer(413, "read limit exceeded"));
  // A file of exactly the limit must pass although its framed body is longer than 1000 bytes.
  const std::string framed = Multipart({{"file", std::string(1000, 'm'), "a"}});
  ASSERT_LT(framed.size(), cap);
  EXPECT_EQ(Post("t=tok&name=m", kMultipart, framed).body, kUploaded);
  EXPECT_EQ(fs::file_size(cfg_.Store + "/m"), 1000u);
  EXPECT_FALSE(fs::exists(cfg_.Store + "/big"));
  EXPECT_THAT(QueueFiles(), IsEmpty());

  // A limit near the end of the range does not wrap the cap around.
  cfg_.Limit = std::numeric_limits<std::int64_t>::max() - 10;
  // Adding 2048 to this limit would overflow, so the cap stops at the largest 64-bit value.
  EXPECT_EQ(BodyCap(cfg_), std::numeric_limits<std::int64_t>::max());
}

TEST_F(HandlerTest, LimitAndEmptyUpload) {
  cfg_.Limit = 10;
  Start();
  EXPECT_EQ(Post("t=tok&name=a", kOctet, std::string(11, 'x')).body, Answer(413, "file too large"));
  // An empty "file" field still counts as an upload and is refused, unlike a form without the
  // field, which only asks for the status.
  EXPECT_EQ(Post("t=tok&name=e&cnt=1", kForm, "file=").body, Answer(400, "empty upload"));
  EXPECT_THAT(test::Entries(cfg_.Store), IsEmpty());
}

TEST_F(HandlerTest, VerifyModeConfirmsByMd5) {
  cfg_.Verify = true;
  Start();
  EXPECT_EQ(Post("t=tok&name=v&cnt=2&idx=2", kOctet, "def").body, Awaiting("1"));
  // All chunks are in, but the answer is "0" and nothing is stored. A status query without an md5
  // changes nothing; only one with the md5 of the joined content, "abcdef", puts the file in the
  // store.
  EXPECT_EQ(Post("t=tok&name=v&cnt=2&idx=1", kOctet, "abc").body, Awaiting("0"));
  EXPECT_EQ(Post("t=tok&name=v", kForm).body, Awaiting("0"));
  EXPECT_FALSE(fs::exists(cfg_.Store + "/v"));
  EXPECT_EQ(Post("t=tok&name=v&md5=" + TextMd5("abcdef"), kForm).body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/v"), "abcdef");
}

TEST_F(HandlerTest, BeforeUploadHookRefusesBeforeAnyChunkIsStored) {
  cfg_.Iso = true;
  std::atomic<int> calls{0};
  Start([&](Handler& h) {
    // The token is passed by reference, so the hook can replace it as well as refuse it. A request
    // without t arrives with an empty token and is refused by the same test.
    h.OnBeforeUpload([&](std::string& token, platform::http::Request&) -> gavel::Error {
      ++calls;
      if (token == "bad" || token.empty()) return gavel::Error("token expired");
      if (token == "short") token = "long-form";
      return {};
    });
  });
  EXPECT_EQ(Post("t=bad&name=a", kMultipart, Multipart({{"file", "data", "a"}})).body,
            Answer(403, "token expired"));
  EXPECT_EQ(Post("t=bad&name=a", kOctet, "data").body, Answer(403, "token expired"));
  EXPECT_EQ(Post("name=a", kOctet, "data").body, Answer(403, "token expired"));
  EXPECT_THAT(QueueFiles(), IsEmpty());
  EXPECT_EQ(Post("t=short&name=a", kOctet, "data").body, kUploaded);
  // Iso stores files below the token, so the path shows that the rewritten token was used and not
  // "short".
  EXPECT_EQ(test::Read(cfg_.Store + "/long-form/a"), "data");
  EXPECT_EQ(calls, 4);
}

TEST_F(HandlerTest, UnexpectedFailuresCarryTheirText) {
  // An ordinary exception with the limiter's wording must give 500 and not 413, which shows that
  // the failure is told apart by type and not by its text.
  Start([](Handler& h) {
    // the limiter's text from something that is not the limiter
    h.OnBeforeUpload([](std::string&, platform::http::Request&) -> gavel::Error {
      throw std::runtime_error("read limit exceeded");
    });
  });
  const Response r = Post("t=tok&name=a", kOctet, "x");
  const platform::Json j = platform::ParseJson(r.body);
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["mesg"], "read limit exceeded");
  EXPECT_TRUE(j["data"].is_string());
  // The body is parsed above, which loses the field order, so the raw text is checked for data
  // coming first.
  EXPECT_EQ(r.body.substr(0, 8), "{\"data\":");
}

TEST_F(HandlerTest, RateControlRefusesTheSecondRunningRequest) {
  cfg_.Conns = 1;
  Start();
  // Sends 3 of the 6 promised bytes, so this request stays open and holds the only slot of its
  // token.
  RawClient slow(server_->Port());
  slow.Send(
      "POST /api/upload?t=tok&name=s&cnt=2 HTTP/1.1\r\nHost: t\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\nabc");
  // admitted and writing its chunk once its temporary file is there
  const auto writing = [&] {
    const std::vector<std::string> files = test::Entries(cfg_.Queue + "/tok");
    return files.size() == 1 && files[0].starts_with("s.chunk_1_of_2.tmp-");
  };
  // Waits up to about 5 seconds for the chunk's temporary file. Sending the second request earlier
  // could let it take the slot first.
  for (int i = 0; i < 500 && !writing(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing());
  EXPECT_EQ(Post("t=tok&name=s&cnt=2", kForm).body, Answer(429, "rate control: too many requests"));
  // Another token gets past rate control and only finds no file, so the limit of 1 applies per
  // token.
  EXPECT_EQ(Post("t=other&name=s&cnt=2", kForm).body, Answer(404, "file not found"));
  slow.Send("def");
  EXPECT_EQ(slow.ReadResponse().body, Awaiting("2"));
  EXPECT_EQ(Post("t=tok&name=s&cnt=2&idx=2", kOctet, "!").body, kUploaded);
  EXPECT_EQ(test::Read(cfg_.Store + "/s"), "abcdef!");
}

TEST_F(HandlerTest, AfterUploadHookSeesFinalReplies) {
  cfg_.Iso = true;
  std::mutex mu;
  std::vector<std::string> seen;
  Start([&](Handler& h) {
    h.OnAfterUpload([&](const std::string& stored, const Reply& reply,
                        platform::http::ResponseWriter& w) -> std::optional<Reply> {
      std::lock_guard lock(mu);
      seen.push_back(stored + " " + std::to_string(reply.code));
      // An empty result tells the handler that the hook has written the answer itself; a returned
      // Reply takes the place of the original one.
      if (stored == "tok/silent") {
        w.Write("hook answered");
        return std::nullopt;
      }
      return Reply{reply.code, "seen: " + reply.mesg, {}};
    });
  });
  EXPECT_EQ(Post("t=tok&name=a&cnt=2", kOctet, "x").body, Awaiting("2"));
  EXPECT_EQ(Post("t=tok&name=gone", kForm).body, Answer(404, "file not found"));
  EXPECT_EQ(Post("t=tok&name=a&cnt=2&idx=2", kOctet, "y").body,
            Answer(200, "seen: file uploaded successfully"));
  EXPECT_EQ(Post("t=tok&name=a&cnt=0", kOctet, "y").body,
            Answer(400, "seen: 'cnt' must be positive, given '0'"));
  const Response silent = Post("t=tok&name=silent", kOctet, "z");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "hook answered");
  // The "awaiting" and "file not found" replies never reach the hook. For a refused upload the
  // stored name is empty, which leaves the leading space in " 400".
  EXPECT_THAT(seen, ::testing::ElementsAre("tok/a 200", " 400", "tok/silent 200"));
}

}  // namespace
}  // namespace ferry

namespace ferry {
namespace {

TEST(NewHandlerTest, DefaultsAndDirectoryFailures) {
  test::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv; after that, old is only
  // compared with null.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  gavel::Error err;
  auto h = NewHandler(nullptr, &err);
  // The environment is restored before the first assertion, so a failure cannot leave TMPDIR
  // changed for later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(h) << err.Text();
  EXPECT_EQ(h->config().Queue, dir.path() + "/ferry/queue");
  EXPECT_EQ(h->config().Store, dir.path() + "/ferry");
  EXPECT_EQ(h->config().Limit, 1048576);
  EXPECT_TRUE(h->config().CORS);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/ferry/queue"));

  // A config with a Store but no Queue is refused, whereas a null config gets default directories
  // for both.
  Config c;
  c.Store = dir.path() + "/s";
  EXPECT_EQ(NewHandler(&c, &err), nullptr);
  EXPECT_TRUE(err);
  // A regular file stands where a parent directory is needed, so creating the queue must fail. The
  // error names the path that could not be made.
  test::Write(dir.path() + "/file", "");
  c.Queue = dir.path() + "/file/q";
  EXPECT_EQ(NewHandler(&c, &err), nullptr);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("mkdir " + dir.path() + "/file/q: "));
}

}  // namespace
}  // namespace ferry
