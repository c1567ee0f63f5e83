// Static serving of the store: files, ranges, conditional requests, listings and names that
// leave the store.
#include "ferry/fileserver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ferry/files.h"
#include "platform/http/recorder.h"
#include "platform/http/util.h"

namespace ferry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Runs requests against a static file handler mounted at /dl/ and checks the recorded status,
// headers and body. Each test gets a fresh temporary tree, so no state passes from one to the
// next. The expected lengths, ranges and dates all rest on one seven-byte file with a fixed
// modification time. Media type lookup and date parsing are also called directly, next to the
// replies that depend on such values.
class FileServerTest : public ::testing::Test {
 protected:
  // site has an index.html and sub has none, which gives one directory of each kind. The name
  // <b>&.bin holds characters that need escaping in both HTML and links. The secret lies outside
  // the store but exists, so a 404 for it cannot come from a missing file.
  void SetUp() override {
    store_ = dir_.path() + "/store";
    fs::create_directories(store_ + "/sub/deeper");
    fs::create_directories(store_ + "/site");
    test::Write(store_ + "/sub/a.txt", "payload");
    test::Write(store_ + "/sub/<b>&.bin", "");
    test::Write(store_ + "/site/index.html", "<h1>hi</h1>");
    test::Write(dir_.path() + "/secret", "s");
    // The time has to be set after the file is written, since writing would replace it.
    timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, (store_ + "/sub/a.txt").c_str(), ts, 0);
  }
  platform::http::Recorder Get(const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& method = "GET") {
    platform::http::Recorder w;
    platform::http::Request r = platform::http::NewRequest(method, target);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    FileServer(store_, "/dl/")(w, r);
    return w;
  }
  // Equals 14 Nov 2023 22:13:20 GMT. It is a whole second because HTTP dates carry no fraction;
  // with one, the file would look newer than its own Last-Modified value.
  static constexpr time_t kMtime = 1700000000;
  test::TempDir dir_;
  std::string store_;
};

TEST_F(FileServerTest, ServesFilesWithTypeAndDate) {
  const auto w = Get("/dl/sub/a.txt");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "payload");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeaders().Get("Content-Length"), "7");
  EXPECT_EQ(w.SentHeaders().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // HEAD must announce the length a GET would have, yet send no body.
  const auto head = Get("/dl/sub/a.txt", {}, "HEAD");
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.SentHeaders().Get("Content-Length"), "7");
  EXPECT_EQ(MediaTypeOf("x/Cover.JPG"), "image/jpeg");
  EXPECT_EQ(MediaTypeOf("x.unknown"), "application/octet-stream");
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    std::string range;
    int code;
    std::string body, content_range;
  };
  // Offsets in the seven bytes run from 0 to 6. A suffix of 2 therefore starts at 7 - 2 = 5, and
  // an end of 100 is cut to 6. A start of 7 is already past the end and gives 416, as do a
  // reversed range and a foreign unit. Several ranges at once are answered with the whole file and
  // status 200.
  const Case cases[] = {
      {"bytes=0-3", 206, "payl", "bytes 0-3/7"},
      {"bytes=4-", 206, "oad", "bytes 4-6/7"},
      {"bytes=-2", 206, "ad", "bytes 5-6/7"},
      {"bytes=5-100", 206, "ad", "bytes 5-6/7"},
      {"bytes=0-1,3-4", 200, "payload", ""},
      {"bytes=7-", 416, "invalid range\n", "bytes */7"},
      {"bytes=3-1", 416, "invalid range\n", "bytes */7"},
      {"items=0-1", 416, "invalid range\n", "bytes */7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto w = Get("/dl/sub/a.txt", {{"Range", c.range}});
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeaders().Get("Content-Range"), c.content_range);
  }
  // a range for another version of the file is not honoured
  EXPECT_EQ(
      Get("/dl/sub/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}})
          .Code(),
      200);
}

TEST_F(FileServerTest, ConditionalRequests) {
  // The two dates lie one second apart around the decision: a date equal to the file's time means
  // unchanged, one second earlier means changed. A date that cannot be parsed is ignored and the
  // file is sent in full.
  const std::string at = platform::http::HttpDate(Clock::from_time_t(kMtime));
  const std::string before = platform::http::HttpDate(Clock::from_time_t(kMtime - 1));
  EXPECT_EQ(Get("/dl/sub/a.txt", {{"If-Modified-Since", at}}).Code(), 304);
  EXPECT_EQ(Get("/dl/sub/a.txt", {{"If-Modified-Since", at}}).Body(), "");
  EXPECT_EQ(Get("/dl/sub/a.txt", {{"If-Modified-Since", before}}).Code(), 200);
  EXPECT_EQ(Get("/dl/sub/a.txt", {{"If-Modified-Since", "yesterday"}}).Code(), 200);
  EXPECT_EQ(ParseHttpDate(at), Clock::from_time_t(kMtime));
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 UTC"), std::nullopt);
}

TEST_F(FileServerTest, DirectoriesListOrServeTheirIndex) {
  const auto list = Get("/dl/sub/");
  EXPECT_EQ(list.Code(), 200);
  EXPECT_EQ(list.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  // The one substring also fixes the order, in which < sorts before letters. The link target is
  // percent-encoded while the visible text is HTML-escaped, and directories carry a trailing slash
  // in both.
  EXPECT_THAT(list.Body(), HasSubstr("<a href=\"%3Cb%3E%26.bin\">&lt;b&gt;&amp;.bin</a>\n"
                                     "<a href=\"a.txt\">a.txt</a>\n"
                                     "<a href=\"deeper/\">deeper/</a>\n"));
  const auto redirect = Get("/dl/sub");
  EXPECT_EQ(redirect.Code(), 301);
  // Relative to /dl/sub this leads to /dl/sub/. The slash matters because the listing's links are
  // relative too: from /dl/sub, a.txt would resolve to /dl/a.txt.
  EXPECT_EQ(redirect.SentHeaders().Get("Location"), "sub/");
  const auto index = Get("/dl/site/");
  EXPECT_EQ(index.Body(), "<h1>hi</h1>");
  EXPECT_EQ(index.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, NamesOutsideTheStoreOrMissingAre404) {
  // /d%6c/ decodes to /dl/ and the file behind it exists, yet the reply is 404: the mount prefix
  // has to appear unencoded. The last target carries an encoded NUL inside the name.
  for (const char* target : {"/dl/none", "/dl/%2e%2e/secret", "/dl/sub/%2e%2e/%2e%2e/secret",
                             "/d%6c/sub/a.txt", "/dl/a%00b"}) {
    SCOPED_TRACE(target);
    const auto w = Get(target);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

}  // namespace
}  // namespace ferry
