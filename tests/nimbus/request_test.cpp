#include "nimbus/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nimbus/version.h"
#include "support/standin/standin.h"

namespace {

using namespace std::chrono_literals;
using platform::Json;

struct Account {
  std::int64_t ID = 0;
  int Level = -1;
};
void from_json(const Json& j, Account& a) {
  j.at("ID").get_to(a.ID);
  j.at("Level").get_to(a.Level);
}

nimbus::Request Build(std::string_view method, const std::string& url,
                      const nimbus::Values& values = {}) {
  auto [req, err] = nimbus::MakeRequest(method, url, values);
  EXPECT_FALSE(err) << err.Text();
  return req.value_or(nimbus::Request{});
}

class Outbound : public ::testing::Test {
 protected:
  standin::Server peer;
  std::string Url(std::string_view path) const { return peer.BaseURL() + std::string(path); }
};

TEST(EncodeValues, ExactBytes) {
  EXPECT_EQ(nimbus::EncodeValues({{"b", {"2", " x&y=z"}},
                                  {"a", {"é", "1+1"}},
                                  {"A", {"~-._*"}},
                                  {"k y", {""}},
                                  {"none", {}}}),
            "A=~-._%2A&a=%C3%A9&a=1%2B1&b=2&b=+x%26y%3Dz&k+y=");
  EXPECT_EQ(nimbus::EncodeValues({}), "");
  EXPECT_EQ(nimbus::EncodeValues({{"v", {"app:1.2,mcu:3/4?%"}}}),
            "v=app%3A1.2%2Cmcu%3A3%2F4%3F%25");
}

TEST(MakeRequest, Refusals) {
  for (const char* method : {"get", "PUT", "Post", ""}) {
    auto [req, err] = nimbus::MakeRequest(method, "http://127.0.0.1/x", {});
    EXPECT_FALSE(req.has_value()) << method;
    EXPECT_EQ(err.Text(), std::string("method '") + method + "' not supported");
  }
  auto [req, err] = nimbus::MakeRequest("GET", "http://[::1/x", {});
  EXPECT_FALSE(req.has_value());
  EXPECT_TRUE(err.Text().starts_with("parse \"http://[::1/x\": ")) << err.Text();
}

TEST_F(Outbound, WireForm) {
  nimbus::SysVer("12", "a1b2c3d", "dev");
  peer.Route("", "/api/x", standin::Envelope(200));
  const nimbus::Values values{{"t", {"a b"}}, {"sched", {""}}};
  const struct {
    const char* method;
    const char* url;
    nimbus::Values values;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/x?old=1&t=zz", values, "/api/x?sched=&t=a+b", ""},
      {"GET", "/api/x?old=1", {}, "/api/x", ""},
      {"DELETE", "/api/x?old=1", values, "/api/x?sched=&t=a+b", ""},
      {"POST", "/api/x?keep=1", values, "/api/x?keep=1", "sched=&t=a+b"},
      {"POST", "/api/x", {}, "/api/x", ""},
  };
  for (const auto& c : cases) {
    peer.ClearRequests();
    EXPECT_EQ(nimbus::ExecTillerRequest(Build(c.method, Url(c.url), c.values)), std::nullopt);
    const auto got = peer.Requests();
    ASSERT_EQ(got.size(), 1u) << c.method << " " << c.url;
    const standin::Recorded& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), "test_nimbus V12.a1b2c3d/dev");
    if (std::string_view(c.method) == "POST") {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
  }
  EXPECT_EQ(peer.Requests()[0].Form(), (standin::Values{}));
}

TEST_F(Outbound, DataReadsIntoRecord) {
  peer.Route("GET", "/api/privileged", standin::Envelope(200, {{"ID", 42}, {"Level", 0}}));
  standin::ServeMasterKeys(peer, {{1, "0x00ff"}, {7, "seven"}});
  Account acc;
  EXPECT_EQ(nimbus::ExecTillerRequest(Build("GET", Url("/api/privileged")), acc), std::nullopt);
  EXPECT_EQ(acc.ID, 42);
  EXPECT_EQ(acc.Level, 0);

  std::map<std::string, std::string> keys;
  EXPECT_EQ(nimbus::ExecTillerRequest(Build("GET", Url("/api/masterkey")), keys), std::nullopt);
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"1", "0x00ff"}, {"7", "seven"}}));

  // Absent data leaves the record as it was.
  peer.Route("GET", "/api/nothing", standin::Envelope(200));
  Account kept{5, 6};
  EXPECT_EQ(nimbus::ExecTillerRequest(Build("GET", Url("/api/nothing")), kept), std::nullopt);
  EXPECT_EQ(kept.ID, 5);
}

TEST_F(Outbound, FailuresBecomeReplies) {
  const std::string not_json = "<html>bad gateway page</html>";
  peer.Route("GET", "/502", standin::Status(502, "upstream down"));
  peer.Route("GET", "/503", standin::Status(503));
  peer.Route("GET", "/html", standin::NotEnvelope(not_json));
  peer.Route("GET", "/nocode", standin::NotEnvelope(R"({"data":1})"));
  peer.Route("GET", "/401", standin::Envelope(401, {{"ID", 1}, {"Level", 1}}, "token expired"));
  peer.Route("GET", "/mismatch", standin::Envelope(200, {{"ID", "x"}, {"Level", 1}}));
  const std::string html_error = tiller::Reply().UnmarshalJSON(not_json).Text();
  ASSERT_FALSE(html_error.empty());

  const struct {
    const char* path;
    std::int64_t code;
    std::string mesg;  // "" : only checked to contain `part`
    const char* part;
  } cases[] = {
      {"/502", 500, "502 Bad Gateway", ""},
      {"/503", 500, "503 Service Unavailable", ""},
      {"/missing", 500, "404 Not Found", ""},
      {"/html", 500, html_error, ""},
      {"/nocode", 500, "reply.Unmarshal: code missing or invalid", ""},
      {"/401", 401, "token expired", ""},
      {"/mismatch", 500, "", "type must be number"},
  };
  for (const auto& c : cases) {
    Account acc{9, 9};
    const auto reply = nimbus::ExecTillerRequest(Build("GET", Url(c.path)), acc);
    ASSERT_TRUE(reply.has_value()) << c.path;
    EXPECT_EQ(reply->Code, c.code) << c.path;
    if (!c.mesg.empty()) {
      EXPECT_EQ(reply->Mesg(), c.mesg) << c.path;
    }
    EXPECT_NE(reply->Mesg().find(c.part), std::string::npos) << c.path << ": " << reply->Mesg();
    EXPECT_EQ(acc.ID, 9) << c.path;  // output untouched
    const auto* data = std::get_if<Json>(&reply->Data);
    if (c.code == 500) {  // the call stack of the conversion point
      ASSERT_TRUE(data && data->is_array() && !data->empty()) << c.path;
    } else {  // the peer's reply itself, data included
      ASSERT_TRUE(data) << c.path;
      EXPECT_EQ((*data)["Level"], 1);
    }
  }
}

TEST(OutboundTransport, ClosedPortIsA500) {
  const standin::ClosedPort closed;
  const std::string url = closed.BaseURL() + "/api/auth";
  const auto reply = nimbus::ExecTillerRequest(Build("GET", url, {{"t", {"x"}}}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Code, 500);
  // The query, where tokens travel, stays out of the text.
  EXPECT_TRUE(reply->Mesg().starts_with("GET \"" + url + "\": ")) << reply->Mesg();
}

TEST_F(Outbound, GivenDeadlineEndsASlowAnswer) {
  peer.Route("GET", "/slow", standin::Slow(standin::Envelope(200), 5s));
  nimbus::Request req = Build("GET", Url("/slow"));
  req.deadline = platform::http_client::Clock::now() + 300ms;
  const auto reply = nimbus::ExecTillerRequest(req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Code, 500);
  EXPECT_NE(reply->Mesg().find("deadline exceeded"), std::string::npos) << reply->Mesg();

  // A deadline already past sends nothing.
  peer.ClearRequests();
  req.deadline = platform::http_client::Clock::now() - 1s;
  EXPECT_NE(nimbus::ExecHttpRequest(req).Text().find("deadline exceeded"), std::string::npos);
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// The default deadline applies only to a request that carries none; both run at once.
TEST_F(Outbound, DefaultDeadlineOnlyWhenNoneIsGiven) {
  peer.Route("GET", "/slow",
             standin::Slow(standin::Envelope(200), nimbus::kDefaultDeadline + 700ms));
  std::optional<tiller::Reply> defaulted, longer;
  std::thread a([&] { defaulted = nimbus::ExecTillerRequest(Build("GET", Url("/slow"))); });
  std::thread b([&] {
    nimbus::Request req = Build("GET", Url("/slow"));
    req.deadline = platform::http_client::Clock::now() + nimbus::kDefaultDeadline + 5s;
    longer = nimbus::ExecTillerRequest(req);
  });
  a.join();
  b.join();
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->Code, 500);
  EXPECT_NE(defaulted->Mesg().find("deadline exceeded"), std::string::npos);
  EXPECT_EQ(longer, std::nullopt) << longer->Mesg();
}

TEST_F(Outbound, CallbackResults) {
  peer.Route("GET", "/x", standin::Status(200, "hello"));
  const nimbus::Request req = Build("GET", Url("/x"));
  std::string seen;
  EXPECT_FALSE(
      nimbus::ExecHttpRequest(req, [&](const nimbus::Request& r, const nimbus::Response& resp) {
        EXPECT_TRUE(r.deadline.has_value());  // the default deadline was applied
        seen = resp.status_text + ":" + resp.body;
        return gavel::Error();
      }));
  EXPECT_EQ(seen, "200 OK:hello");
  EXPECT_EQ(
      nimbus::ExecHttpRequest(req, [](auto&, auto&) { return gavel::Error("refused"); }).Text(),
      "refused");
  EXPECT_EQ(nimbus::ExecHttpRequest(
                req, [](auto&, auto&) -> gavel::Error { gavel::Raise("raised inside"); })
                .Text(),
            "raised inside");
  EXPECT_EQ(nimbus::ExecHttpRequest(
                req, [](auto&, auto&) -> gavel::Error { throw std::runtime_error("foreign"); })
                .Text(),
            "foreign");
}

TEST_F(Outbound, ConnectionsAreReusedPerThread) {
  peer.Route("GET", "/x", standin::Envelope(200));
  const nimbus::Request req = Build("GET", Url("/x"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nimbus::ExecTillerRequest(req), std::nullopt);
  std::thread([&] { EXPECT_EQ(nimbus::ExecTillerRequest(req), std::nullopt); }).join();
  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(got[1].connection, got[2].connection);
  EXPECT_NE(got[3].connection, got[0].connection);
}

}  // namespace
