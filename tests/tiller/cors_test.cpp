/*
 * Runs the CORS handlers on an in-memory recorder and checks the headers and status they leave
 * behind. Serve builds a request, calls the handler once and returns recorder and request
 * together, so that a test can also hand the pair to PreflightAnswered. Handlers that merely add
 * headers leave the response unwritten, while an answered preflight has status 204. The global
 * policy is shared by the whole process, so the test that sets it clears it again.
 */
#include "tiller/cors/cors.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace tiller::cors {
namespace {

using platform::http::Recorder;

// Vary belongs to the list, so a refused origin must leave that header unset as well.
constexpr const char* kCorsHeaders[] = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Vary"};

struct Served {
  Recorder w;
  platform::http::Request r;
};

// An empty origin means that the request has no Origin header at all, not a blank one.
std::unique_ptr<Served> Serve(const Handler& h, std::string_view method, std::string origin) {
  auto s =
      std::make_unique<Served>(Served{Recorder(), platform::http::NewRequest(method, "/api/x")});
  if (!origin.empty()) s->r.header.Set("Origin", origin);
  h(s->w, s->r);
  return s;
}

bool HasAnyCorsHeader(const Recorder& w) {
  for (const char* name : kCorsHeaders)
    if (w.SentHeaders().Has(name)) return true;
  return false;
}

TEST(SameOrigin, MatchesWholeLabels) {
  const Handler h = SameOrigin({"  Example.COM ", "", "   ", "corp.test"});
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://a.b.example.com:8443", true},  // two levels below, with a port
      {"http://example.com", true},
      {"HTTP://WWW.EXAMPLE.COM", true},
      {"https://corp.test", true},
      {"https://x.corp.test", true},
      {"https://badexample.com", false},  // same letters without the dot before them
      {"https://example.com.evil.net", false},
      {"https://com", false},
      {"https://test", false},
      {"https://example.org", false},
      {"null", false},
      {"example.com", false},  // not a URL with a host
      {"http://exa mple.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto s = Serve(h, "GET", c.origin);
    // Even an allowed GET leaves the response unwritten, so the endpoint behind the handler can
    // still write its own reply.
    EXPECT_FALSE(s->w.WroteHeader());
    if (!c.allowed) {
      EXPECT_FALSE(HasAnyCorsHeader(s->w));
      continue;
    }
    const auto& hd = s->w.SentHeaders();
    EXPECT_EQ(hd.Get("Access-Control-Allow-Origin"), c.origin);  // echoed as sent
    EXPECT_EQ(hd.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(hd.Get("Access-Control-Allow-Methods"),
              "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
    EXPECT_EQ(hd.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(hd.Get("Vary"), "Origin");
  }
}

TEST(SameOrigin, Ipv6LiteralHost) {
  // The entry has no brackets, while the origin has brackets and a port; both must be reduced to
  // ::1 before they are compared.
  const Handler h = SameOrigin({"::1"});
  EXPECT_TRUE(HasAnyCorsHeader(Serve(h, "GET", "http://[::1]:8080")->w));
}

TEST(SameOrigin, Preflight) {
  const Handler h = SameOrigin({"example.com"});
  auto ok = Serve(h, "OPTIONS", "https://app.example.com");
  EXPECT_EQ(ok->w.Status(), 204);
  EXPECT_TRUE(PreflightAnswered(ok->w, ok->r));
  EXPECT_EQ(ok->w.SentHeaders().Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(ok->w.Body(), "");

  // A refused preflight gets no error status. It stays unanswered, and the missing headers make
  // the browser block the call.
  auto refused = Serve(h, "OPTIONS", "https://other.org");
  EXPECT_FALSE(refused->w.WroteHeader());
  EXPECT_FALSE(PreflightAnswered(refused->w, refused->r));
  EXPECT_FALSE(HasAnyCorsHeader(refused->w));
}

TEST(AllowAll, EveryOriginAndPreflight) {
  const Handler h = AllowAll();
  // Browsers send "null" for opaque origins. It is echoed like any other, because browsers reject
  // "*" on requests with credentials.
  auto get = Serve(h, "GET", "null");
  EXPECT_FALSE(get->w.WroteHeader());
  EXPECT_FALSE(PreflightAnswered(get->w, get->r));
  const auto& hd = get->w.SentHeaders();
  EXPECT_EQ(hd.Get("Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(hd.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(hd.Get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  EXPECT_EQ(hd.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-CSRF-Token");
  EXPECT_EQ(hd.Get("Vary"), "Origin");

  auto pre = Serve(h, "OPTIONS", "https://anywhere.example");
  EXPECT_EQ(pre->w.Status(), 204);
  EXPECT_TRUE(PreflightAnswered(pre->w, pre->r));

  // Without an Origin this OPTIONS is no CORS preflight, so it is left to the endpoint.
  auto none = Serve(h, "OPTIONS", "");
  EXPECT_FALSE(none->w.WroteHeader());
  EXPECT_FALSE(HasAnyCorsHeader(none->w));
}

TEST(GlobalPolicy, SetAndTaken) {
  EXPECT_FALSE(GlobalPolicy());
  SetGlobalPolicy(AllowAll());
  const Handler h = GlobalPolicy();
  ASSERT_TRUE(h);
  EXPECT_TRUE(HasAnyCorsHeader(Serve(h, "GET", "https://x.test")->w));
  // Restores the empty state that the first expectation needs, so the test can be repeated in one
  // process.
  SetGlobalPolicy(nullptr);
  EXPECT_FALSE(GlobalPolicy());
}

}  // namespace
}  // namespace tiller::cors
