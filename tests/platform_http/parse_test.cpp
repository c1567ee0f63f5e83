// Header, request value parsing (query, cookies, forms, multipart) and the plain helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http/multipart.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/util.h"

namespace platform::http {
namespace {

TEST(Header, CanonicalNamesAndNoSplitting) {
  EXPECT_EQ(Header::Canonical("content-type"), "Content-Type");
  EXPECT_EQ(Header::Canonical("X-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(Header::Canonical("bad name"), "bad name");  // not a token: unchanged

  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  // CR and LF each turn into one space, hence the two spaces in the expected value. Left in, they
  // would end this field and start a Set-Cookie line of its own.
  h.Set("x-a", "evil\r\nSet-Cookie: a=b");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"evil  Set-Cookie: a=b"}));
  h.Add("X-B", "x\ny");
  EXPECT_EQ(h.Get("x-b"), "x y");
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.Fields().size(), 1u);
}

TEST(Request, QueryDecodesPairByPair) {
  // Each pair stands or falls alone: the broken escapes in bad and c and the ";" in semi drop just
  // those pairs, the empty pair between "&&" is skipped, and k without "=" counts as an empty
  // value. That leaves the four names a, b, k and e.
  Request r = NewRequest("GET", "/p?a=1&b=x+y%21&bad=%zz&c=%2&a=2&&k&semi=1;x=2&e=");
  const Values& q = r.Query();
  EXPECT_EQ(q.at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.at("b"), (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(q.at("k"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.at("e"), (std::vector<std::string>{""}));
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("c"));
  EXPECT_FALSE(q.contains("semi"));
  EXPECT_EQ(q.size(), 4u);

  Values v;
  // The error is returned, not thrown, and parsing goes on past the bad pair, so y is still
  // stored.
  EXPECT_EQ(ParseQuery("x=%zz&y=1", &v), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("x=%4", &v), "invalid URL escape \"%4\"");
  // The second call had no y in its input, so finding it here also shows that ParseQuery adds to
  // the map it is given and does not clear it.
  EXPECT_EQ(v.at("y"), (std::vector<std::string>{"1"}));
}

TEST(Request, TargetsAndPeer) {
  Request r;
  // The path is stored decoded while the query stays raw, so that an escaped "&" or "=" cannot be
  // taken for a separator before the pairs are split.
  ASSERT_TRUE(r.SetTarget("/a%20b/c?x=%41"));
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=%41");
  ASSERT_TRUE(r.SetTarget("http://host:8/z?q"));
  EXPECT_EQ(r.path, "/z");
  EXPECT_EQ(r.raw_query, "q");
  EXPECT_FALSE(r.SetTarget("/bad%zzpath"));
  EXPECT_FALSE(r.SetTarget("relative"));

  r.remote_addr = "10.1.2.3:555";
  EXPECT_EQ(r.RemoteIp(), "10.1.2.3");
  // The brackets belong to the address and port notation, not to the address, so they go together
  // with the port.
  r.remote_addr = "[::1]:555";
  EXPECT_EQ(r.RemoteIp(), "::1");
}

TEST(Request, CookiesLikeGo) {
  Request r = NewRequest("GET", "/");
  // Three entries are dropped without spoiling their neighbours: a name with a space, an empty
  // name, and a value with a backslash. Quotes around a value are removed, and an empty value, as
  // in c, is valid.
  r.header.Add("Cookie", " a=1; b=\"quoted\" ;bad name=3; c=; =x; d=has\\back; e=2");
  r.header.Add("Cookie", "f=6");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : r.Cookies()) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "quoted"}, {"c", ""}, {"e", "2"}, {"f", "6"}}));
}

TEST(Request, MediaTypeAndBodyLimit) {
  Request r = NewRequest("POST", "/", "0123456789");
  r.header.Set("Content-Type", " Application/JSON ; charset=UTF-8");
  EXPECT_EQ(r.MediaType(), "application/json");
  EXPECT_THROW(r.ReadBody(5), BodyTooLarge);

  Request ok = NewRequest("POST", "/", "0123456789");
  // The limit is inclusive: ten bytes pass a limit of 10. The read consumes the body, so the next
  // one returns an empty string and not the same bytes again.
  EXPECT_EQ(ok.ReadBody(10), "0123456789");
  EXPECT_EQ(ok.ReadBody(10), "");
}

TEST(Request, FormPutsBodyBeforeQuery) {
  Request r = NewRequest("POST", "/f?a=q1&b=q", "a=b1&a=b2&c=%20x");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  const Values& f = r.Form();
  EXPECT_EQ(f.at("a"), (std::vector<std::string>{"b1", "b2", "q1"}));
  EXPECT_EQ(f.at("b"), (std::vector<std::string>{"q"}));
  EXPECT_EQ(f.at("c"), (std::vector<std::string>{" x"}));

  // A GET body is not a form.
  Request g = NewRequest("GET", "/f?a=1", "a=2");
  g.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(g.Form().at("a"), (std::vector<std::string>{"1"}));

  // A bad escape fails the parse once; the good pairs stay.
  Request bad = NewRequest("POST", "/f?x=1", "a=%zz&b=2");
  bad.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The first call throws after storing what it could parse; later calls return those stored
  // values, so a caller that catches the error can still read them.
  EXPECT_THROW(bad.Form(), std::runtime_error);
  EXPECT_EQ(bad.Form().at("b"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(bad.Form().at("x"), (std::vector<std::string>{"1"}));
}

// A form body holds at most kMaxFormPairs pairs (empty ones between two "&" not counted) in
// at most kMaxFormBytes bytes: more pairs are a bad form, the pairs before kept; more bytes a
// body too large, of which nothing is kept. The query's values follow the body's either way.
TEST(Request, FormBodyBounds) {
  // Joins n pairs with "&&", so n = 3 gives "a&&a&&a": three pairs and two empty ones. If empty
  // ones counted, the case at the pair bound would be refused.
  const auto pairs = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += i ? "&&a" : "a";
    return body;
  };
  // Pads the value of p until the body has exactly the size asked for. That size must be at least
  // 6, the length of "a=1&p=", or the subtraction wraps around.
  const auto sized = [](std::size_t bytes) {
    std::string body = "a=1&p=";
    return body + std::string(bytes - body.size(), 'p');
  };
  const std::string refused = "form of more than 10000 pairs";
  struct Case {
    std::string name;
    std::string body;
    std::size_t a;       // values of "a" from the body
    std::string thrown;  // "" none, "413" BodyTooLarge, else the error's text
  };
  const Case cases[] = {
      {"at the pair bound", pairs(Request::kMaxFormPairs), Request::kMaxFormPairs, ""},
      {"one pair more", pairs(Request::kMaxFormPairs + 1), Request::kMaxFormPairs, refused},
      {"at the byte bound", sized(Request::kMaxFormBytes), 1, ""},
      {"one byte more", sized(Request::kMaxFormBytes + 1), 0, "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("POST", "/f?a=q", c.body);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    std::string thrown;
    try {
      r.Form();
    } catch (const BodyTooLarge&) {
      thrown = "413";
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    // The second call to Form() returns what the first one kept, even when that one threw. The
    // query's a=q adds one value at the end: with one pair too many there are 10000 from the body
    // plus 1, with one byte too many just the 1.
    const std::vector<std::string>& a = r.Form().at("a");
    ASSERT_EQ(a.size(), c.a + 1);
    EXPECT_EQ(a.back(), "q");
  }

  Values v;
  // "a" is the first pair, the gap is not counted, "b=1" is the second, and "c" exceeds the bound
  // of 2; the two before it remain in the map.
  EXPECT_EQ(ParseQuery("a&&b=1&c", &v, 2), "form of more than 2 pairs");
  EXPECT_EQ(v, (Values{{"a", {""}}, {"b", {"1"}}}));
}

TEST(Request, TakeFormHandsTheValuesOver) {
  Request r = NewRequest("POST", "/f?b=2", "a=1");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.TakeForm(), (Values{{"a", {"1"}}, {"b", {"2"}}}));
  // The form counts as parsed after the values have moved out, so Form() returns the emptied map
  // and does not fill it again from the query.
  EXPECT_TRUE(r.Form().empty());
}

// The data of the file part holds two lines that resemble a delimiter: one departs from it after
// "--Xy", the other continues with "abc" where a line end or "--" should come. Both are data,
// which makes 2 + 2 + 18 + 2 + 8 = 32 bytes.
const char kMultipart[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\nworld\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"up\"; filename=\"../../etc/a b.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\x01\x02\r\n--XyNot a boundary\r\n--XyZabc\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "second\r\n"
    "--XyZ--\r\n"
    "epilogue";

// A sent name is cut to its last element, and one that would name a directory is no name.
TEST(Multipart, FileNameNeverNamesADirectory) {
  const struct {
    const char* sent;
    const char* want;
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"dir/", "dir"}, {"/", ""},    {"//", ""},    {"..", ""},
               {"a/..", ""},           {"./", ""},      {".a", ".a"}, {"...", "..."}};
  for (const auto& c : cases) {
    // A value that no case expects, so a callback that was never called cannot pass for the empty
    // name.
    std::string got = "unset";
    MultipartParser::Callbacks cb;
    cb.on_part_begin = [&](const PartHead& h) { got = h.filename; };
    MultipartParser p("b", cb);
    p.Feed(std::string("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"") + c.sent +
           "\"\r\n\r\nx\r\n--b--");
    p.Finish();
    EXPECT_EQ(got, c.want) << c.sent;
  }
}

TEST(Multipart, StreamingParserByteByByte) {
  struct Part {
    PartHead head;
    std::string data;
    bool ended = false;
  };
  std::vector<Part> parts;
  MultipartParser::Callbacks cb;
  // The parser reports begin, then data, then end for a part; the other two callbacks rely on this
  // entry being the last one in the list.
  cb.on_part_begin = [&](const PartHead& h) { parts.push_back(Part{h, {}, false}); };
  // Data may come in several pieces for one part, so each is appended; assigning would keep just
  // the last piece.
  cb.on_part_data = [&](std::string_view d) { parts.back().data.append(d); };
  cb.on_part_end = [&] { parts.back().ended = true; };
  MultipartParser p("XyZ", cb);
  // The size less one leaves out the literal's terminating NUL. The length is passed explicitly so
  // that control bytes in the file data are carried as they are.
  const std::string body(kMultipart, sizeof kMultipart - 1);
  // With one byte per call, every delimiter and header line is split across calls, so the parser
  // has to hold back a possible delimiter until it is confirmed or turns out to be data.
  for (char c : body) p.Feed(std::string_view(&c, 1));
  p.Finish();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].head.name, "title");
  EXPECT_EQ(parts[0].data, "hello\r\nworld");
  EXPECT_EQ(parts[1].head.filename, "a b.bin");
  EXPECT_EQ(parts[1].head.content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].data, std::string("\x01\x02\r\n--XyNot a boundary\r\n--XyZabc"));
  EXPECT_EQ(parts[2].data, "second");
  for (const auto& part : parts) EXPECT_TRUE(part.ended);
}

TEST(Multipart, MalformedAndTruncated) {
  MultipartParser::Callbacks none;
  {
    MultipartParser p("b", none);
    p.Feed("--b\r\nContent-Disposition: form-data; name=a\r\n\r\nxx\r\n--b");
    // After the last "--b" neither a line end nor "--" has come. More input could still complete
    // it, so the error appears only when Finish() declares the end.
    EXPECT_THROW(p.Finish(), MultipartError);
  }
  {
    MultipartParser p("b", none);
    EXPECT_THROW(p.Feed("--b\r\nno colon here\r\n\r\nx\r\n--b--"), MultipartError);
  }
  {
    // A preamble line that only begins like the boundary is skipped.
    MultipartParser p("b", none);
    // The blank line right after the delimiter gives a part without any headers, which is
    // accepted. Done() turns true only with the closing "--b--".
    p.Feed("--bXY\r\n--b\r\n\r\nx");
    EXPECT_FALSE(p.Done());
    p.Feed("\r\n--b--");
    EXPECT_TRUE(p.Done());
  }
  {
    MultipartParser p("b", none);
    // Blanks may follow a delimiter, but then the line has to end. Text directly after the
    // boundary, as in "--XyZabc", makes the line data instead.
    EXPECT_THROW(p.Feed("--b\r\n\r\nx\r\n--b  junk\r\n"), MultipartError);
  }
  EXPECT_EQ(MultipartParser::BoundaryFromContentType("multipart/form-data; boundary=\"a:b\""),
            "a:b");
  EXPECT_EQ(MultipartParser::BoundaryFromContentType("text/plain; boundary=x"), "");
}

TEST(Request, ParseMultipartForm) {
  Request r = NewRequest("POST", "/u?title=q", std::string(kMultipart, sizeof kMultipart - 1));
  r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  r.ParseMultipartForm(1 << 20);
  // Query values first, then the body's, as a Go peer orders a multipart form.
  EXPECT_EQ(r.Form().at("title"), (std::vector<std::string>{"q", "hello\r\nworld", "second"}));
  ASSERT_EQ(r.Files().size(), 1u);
  EXPECT_EQ(r.Files()[0].field, "up");
  EXPECT_EQ(r.Files()[0].filename, "a b.bin");
  EXPECT_EQ(r.Files()[0].data.size(), 32u);

  Request big = NewRequest("POST", "/u", std::string(kMultipart, sizeof kMultipart - 1));
  big.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  try {
    big.ParseMultipartForm(10);  // the file holds 32 bytes
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "multipart: message too large");
  }

  Request plain = NewRequest("POST", "/u", "x");
  plain.header.Set("Content-Type", "text/plain");
  EXPECT_THROW(plain.ParseMultipartForm(100), std::runtime_error);

  // Its fields are pairs of the form, counted as parts of the body.
  for (const std::size_t fields : {MultipartParser::kMaxParts, MultipartParser::kMaxParts + 1}) {
    std::string body;
    // The last "\r\n" of each piece belongs to the delimiter that follows, so every field has an
    // empty value and still counts as a part.
    for (std::size_t i = 0; i < fields; ++i)
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n";
    Request many = NewRequest("POST", "/u", body + "--XyZ--\r\n");
    many.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    if (fields > MultipartParser::kMaxParts) {
      EXPECT_THROW(many.ParseMultipartForm(1 << 20), MultipartError);
    } else {
      many.ParseMultipartForm(1 << 20);
      EXPECT_EQ(many.Form().at("a").size(), fields);
    }
  }
}

TEST(Util, StatusTextDateAndError) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(799), "");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(1136214245)),
            "Mon, 02 Jan 2006 15:04:05 GMT");

  Recorder w;
  // A length set earlier for another body: Error() has to remove it, since a client told 99 would
  // wait for bytes beyond the 19 that are written.
  w.Headers().Set("Content-Length", "99");
  Error(w, "Method Not Allowed", 405);
  w.Headers().Set("X-Late", "1");  // after the status: not sent
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Body(), "Method Not Allowed\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeaders().Has("Content-Length"));
  EXPECT_FALSE(w.SentHeaders().Has("X-Late"));
  w.WriteHeader(200);  // the first status wins
  EXPECT_EQ(w.Status(), 405);
}

}  // namespace
}  // namespace platform::http
