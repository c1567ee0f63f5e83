// The central-service client against a stand-in: what each call sends, how replies and
// records are read (members in any letter case), non-200 outcomes, the deadline, the
// escaping of "vers", and failure texts without the query.
#include "atrium/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/capture.h"
#include "support/standin/standin.h"

namespace atrium {
namespace {

using namespace std::chrono_literals;

class AtriumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
  }
  // The log writer outlives the fixture, so it goes back to stderr; otherwise later tests would
  // keep writing into this capture.
  void TearDown() override { gavel::SetLogWriter(gavel::Stderr()); }

  // The generous default keeps the deadline out of tests that are not about it; the deadline test
  // passes 300ms instead.
  Client Make(std::chrono::milliseconds deadline = 9s) {
    return Client(Settings{central_.BaseURL(), "00e2e", deadline});
  }

  std::shared_ptr<support::ReportCapture> log_;
  standin::Server central_;
};

TEST_F(AtriumTest, TokenExchangeOutcomes) {
  const Client c = Make();
  central_.Route("GET", "/api/access", standin::Envelope(200, "central-token"));
  EXPECT_EQ(c.getATRIUMToken("ours"), "central-token");
  const standin::Recorded sent = central_.Requests().back();
  // The whole query is compared as text, so the parameter order counts and an extra parameter
  // would fail the test.
  EXPECT_EQ(sent.query, "ident=00e2e&token=ours");

  central_.Route("GET", "/api/access", standin::Envelope(401, nullptr, "bad token"));
  try {
    c.getATRIUMToken("ours");
    // Reached only when the call returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error().Text(), "bad token");
  }
  // A bad HTTP status takes another path than a refusal inside an envelope: it is raised as a
  // tiller::Reply with the status as its code and the body as its data.
  central_.Route("GET", "/api/access", standin::Status(502, "upstream down"));
  try {
    c.getATRIUMToken("ours");
    ADD_FAILURE();
  } catch (const tiller::Reply& r) {
    EXPECT_EQ(r.Code, 502);
    EXPECT_EQ(r.Mesg(), "502 Bad Gateway");
    EXPECT_EQ(std::get<platform::Json>(r.Data), "upstream down");
  }
  // A 200 envelope is not enough: the token must be a text, so the number 42 raises.
  central_.Route("GET", "/api/access", standin::Envelope(200, 42));
  EXPECT_THROW(c.getATRIUMToken("ours"), gavel::Failure);
}

// Level 0 alone of the tested levels is privileged; 1 and 255 are not. The spelling of the member
// names varies per case, so a reader that matched case exactly would miss the level.
TEST_F(AtriumTest, PrivilegeByLevelWithMembersInAnyCase) {
  const Client c = Make();
  struct Case {
    platform::Json data;
    bool privileged;
  };
  const std::vector<Case> cases = {
      {{{"ID", 7}, {"Level", 0}}, true},
      {{{"id", 7}, {"level", 1}}, false},
      {{{"Id", 7}, {"LEVEL", 255}}, false},
  };
  for (const Case& k : cases) {
    central_.Route("GET", "/api/privileged", standin::Envelope(200, k.data));
    EXPECT_EQ(c.isPrivileged("tok"), k.privileged) << k.data.dump();
  }
  // The last loop round's request shows how the call sends its token, as "t", and the configured
  // ident, as "sched".
  const standin::Values q = central_.Requests().back().Query();
  EXPECT_EQ(q.at("t"), std::vector<std::string>{"tok"});
  EXPECT_EQ(q.at("sched"), std::vector<std::string>{"00e2e"});

  // The central service's refusal and a failed exchange are raised as replies.
  central_.Route("GET", "/api/privileged", standin::Envelope(403, nullptr, "denied"));
  try {
    c.isPrivileged("tok");
    ADD_FAILURE();
  } catch (const tiller::Reply& r) {
    EXPECT_EQ(r.Code, 403);
    EXPECT_EQ(r.Mesg(), "denied");
  }
  central_.Route("GET", "/api/privileged", standin::Envelope(200, {{"Level", "0"}}));
  EXPECT_THROW(c.isPrivileged("tok"), tiller::Reply);  // a text where a number belongs
  // 256 is one past the largest level accepted above. Cut to eight bits it would become 0 and
  // grant the privilege, so it has to raise.
  central_.Route("GET", "/api/privileged", standin::Envelope(200, {{"Level", 256}}));
  EXPECT_THROW(c.isPrivileged("tok"), tiller::Reply);
}

TEST_F(AtriumTest, LookupsReadRecordsAndNon200Status) {
  const Client c = Make();
  central_.Route("GET", "/api/user/lookup",
                 standin::Envelope(200, {{"name", "小明"}, {"LOGIN", "13800000000"}}));
  UserName user;
  // An Outcome that tests false means success; a set one holds the reply describing the failure.
  EXPECT_FALSE(c.LookupUser("svc", 42, user));
  EXPECT_EQ(user.Name, "小明");
  EXPECT_EQ(user.Login, "13800000000");
  const standin::Values q = central_.Requests().back().Query();
  EXPECT_EQ(q.at("uid"), std::vector<std::string>{"42"});
  EXPECT_EQ(q.at("sched"), std::vector<std::string>{"00e2e"});

  central_.Route("GET", "/api/user/lookup", standin::Status(503));
  // Filled beforehand to show that a failed lookup leaves the caller's record as it was. The HTTP
  // status 503 survives only in the message, while the reply's code is 500.
  UserName untouched{"a", "b"};
  const Outcome failed = c.LookupUser("svc", 42, untouched);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Code, 500);
  EXPECT_EQ(failed->Mesg(), "503 Service Unavailable");
  EXPECT_EQ(untouched.Name, "a");

  central_.Route("GET", "/api/scheduler", standin::Envelope(200, {{"Addr", "10.0.0.1:9"}}));
  std::string addr;
  EXPECT_FALSE(c.Scheduler("central", 5, addr));
  EXPECT_EQ(addr, "10.0.0.1:9");
  // Unlike the user lookup, this call sends no "sched" parameter.
  EXPECT_EQ(central_.Requests().back().Query().count("sched"), 0u);

  central_.Route("POST", "/api/register", standin::Envelope(200, {{"id", 99}}));
  std::uint64_t id = 0;
  EXPECT_FALSE(c.Register("123456", "email", "a@b.c", id));
  EXPECT_EQ(id, 99u);
  // The kind of address, "email", becomes the form key, and the "@" in its value is encoded as
  // %40.
  EXPECT_EQ(central_.Requests().back().body, "email=a%40b.c&otp=123456");
}

TEST_F(AtriumTest, DeadlineAndFailureTextsWithoutTheQuery) {
  const Client c = Make(300ms);
  // The answer comes after 3s, ten times the client's 300ms, so the deadline ends the call first.
  central_.Route("GET", "/api/fwver", standin::Slow(standin::Envelope(200, "1.0"), 3s));
  std::string ver;
  const Outcome late = c.FwVer("secret-token", "app:1.0.0,mcu:2.0.0", ver);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Code, 500);
  EXPECT_NE(late->Mesg().find("deadline exceeded"), std::string::npos) << late->Mesg();
  EXPECT_EQ(late->Mesg().find("secret-token"), std::string::npos) << late->Mesg();
  // The token travels in the query, so neither the returned message nor the captured log may quote
  // the request's URL.
  EXPECT_FALSE(log_->Contains("secret-token")) << log_->Text();
  central_.Route("GET", "/api/access", standin::Slow(standin::Envelope(200, "x"), 3s));
  try {
    c.getATRIUMToken("secret-token");
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_NE(f.error().Text().find("deadline exceeded"), std::string::npos);
    EXPECT_EQ(f.error().Text().find("secret-token"), std::string::npos) << f.error().Text();
  }
}

TEST_F(AtriumTest, MasterVersionEscapesTwiceAndMapsCodes) {
  const Client c = Make();
  central_.Route("GET", "/api/fwver", standin::Envelope(200, "3.1"));
  // The second argument goes out as "app", the first as "mcu". Escaping each value gives
  // "app:2%3A0,mcu:1.0%2Cx"; encoding the query then turns each "%" into "%25", hence "2%253A0".
  // The separators between the parts are encoded only once.
  EXPECT_EQ(c.GetMasertVer("1.0,x", "2:0"), "3.1");
  const standin::Recorded sent = central_.Requests().back();
  EXPECT_EQ(sent.query, "vers=app%3A2%253A0%2Cmcu%3A1.0%252Cx");  // escaped, then encoded
  EXPECT_EQ(sent.Query().count("t"), 0u);
  EXPECT_EQ(sent.Query().count("sched"), 0u);

  // An envelope code of 404 gives an empty version without raising, while 500 raises with the
  // envelope's message.
  central_.Route("GET", "/api/fwver", standin::Envelope(404, nullptr, "unknown"));
  EXPECT_EQ(c.GetMasertVer("1", "2"), "");
  central_.Route("GET", "/api/fwver", standin::Envelope(500, nullptr, "broken"));
  try {
    c.GetMasertVer("1", "2");
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error().Text(), "broken");
  }
  // atriumDo reads the envelope whatever the status, and answers 500 when nobody listens.
  central_.Route("GET", "/api/x", [](const standin::Recorded&) {
    // The two codes differ on purpose: the envelope's 409 must win over the HTTP status 418.
    standin::Answer a = standin::Envelope(409, nullptr, "taken");
    a.status = 418;
    return a;
  });
  EXPECT_EQ(c.atriumDo("GET", "/api/x", {}), (std::pair<std::int64_t, std::string>{409, "taken"}));
  standin::ClosedPort closed;
  const Client down(Settings{closed.BaseURL(), "", 9s});
  // A value set beforehand shows that the data callback does not run when the connection fails.
  std::string out = "kept";
  const auto [code, mesg] = down.atriumDo(
      "GET", "/api/fwver", {}, [&out](const platform::Json& d) { out = d.get<std::string>(); });
  EXPECT_EQ(code, 500);
  EXPECT_FALSE(mesg.empty());
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace atrium
