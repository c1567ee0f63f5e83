// Routing of the multiplexer, through the recorder (no sockets).
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

// The body is the pattern's name followed by " key=value" for each captured path value, so one
// string tells both which pattern won and what it captured: "/n/{id}" asked for /n/42 answers
// "/n/{id} id=42".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
    w.Write(out);
  };
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    // The order of registration must not decide: for /api/x the first match in this list would be
    // "/" and the last "/api/", yet the exact pattern has to win.
    for (const char* p : {"/", "/api/x", "/api/", "/api/deep/", "/dl/", "/n/{id}", "/n/{id}/info",
                          "/n/fixed", "/files/{rest...}", "/exact/{$}"}) {
      mux.Handle(p, Named(p));
    }
  }
  Recorder Serve(const std::string& target, const std::string& method = "GET") {
    Recorder w;
    Request r = NewRequest(method, target);
    mux.ServeHTTP(w, r);
    return w;
  }
  Mux mux;
};

TEST_F(MuxTest, ExactSubtreeAndNamedSegments) {
  // A wildcard yields to a fixed segment, {rest...} also takes an empty remainder, and {$} matches
  // only the path that ends there, so /exact/sub falls through to "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/api/x", "/api/x"},
      {"/api/x/more", "/api/"},
      {"/api/y", "/api/"},
      {"/api/deep/a/b", "/api/deep/"},
      {"/other", "/"},
      {"/n/42", "/n/{id} id=42"},
      {"/n/fixed", "/n/fixed"},
      {"/n/7/info", "/n/{id}/info id=7"},
      {"/files/a/b.txt", "/files/{rest...} rest=a/b.txt"},
      {"/files/", "/files/{rest...} rest="},
      {"/exact/", "/exact/{$}"},
      {"/exact/sub", "/"},
  };
  for (const auto& [target, want] : cases) {
    Recorder w = Serve(target);
    EXPECT_EQ(w.Code(), 200) << target;
    EXPECT_EQ(w.Body(), want) << target;
  }
}

TEST_F(MuxTest, RedirectsToSubtreeAndCleanPath) {
  Recorder w = Serve("/dl?x=1");
  EXPECT_EQ(w.Code(), 301);
  EXPECT_EQ(w.SentHeaders().Get("Location"), "/dl/?x=1");
  EXPECT_EQ(w.Body(), "<a href=\"/dl/?x=1\">Moved Permanently</a>.\n\n");

  // Without the empty segment, and with "x/.." cancelled, the path is the registered /api/x.
  Recorder c = Serve("/api//x/../x");
  EXPECT_EQ(c.Code(), 301);
  EXPECT_EQ(c.SentHeaders().Get("Location"), "/api/x");

  // "/api/x" itself is registered: no redirect to "/api/x/".
  EXPECT_EQ(Serve("/api/x").Code(), 200);
}

TEST(Mux, NotFoundAndDuplicates) {
  Mux mux;
  mux.Handle("/only", Named("only"));
  Recorder w;
  Request r = NewRequest("GET", "/nope");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");

  try {
    mux.Handle("/only", Named("again"));
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "http: multiple registrations for /only");
  }
  mux.Handle("/n/{a}", Named("a"));
  // Only the wildcard's name differs, so both patterns match the same paths and count as
  // duplicates.
  EXPECT_THROW(mux.Handle("/n/{b}", Named("b")), std::logic_error);
  EXPECT_THROW(mux.Handle("noslash", Named("x")), std::logic_error);
  EXPECT_THROW(mux.Handle("/x/{a...}/y", Named("x")), std::logic_error);
  EXPECT_THROW(mux.Handle("/x/a{b}", Named("x")), std::logic_error);
  // The "/?" double mount of the framework: subtree and bare path are distinct.
  mux.Handle("/api/net/", Named("sub"));
  mux.Handle("/api/net", Named("bare"));
  // The four are /only, /n/{a}, /api/net/ and /api/net; a registration that threw leaves no
  // pattern behind.
  EXPECT_EQ(mux.Patterns().size(), 4u);
}

TEST(Mux, CleanPath) {
  // A ".." above the root is dropped, and a final slash survives cleaning: "/a/b/.." gives "/a",
  // but "/a/b/../" gives "/a/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},         {"/", "/"},           {"/a/b", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace platform::http
