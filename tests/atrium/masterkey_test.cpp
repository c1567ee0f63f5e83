#include "atrium/masterkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/capture.h"
#include "support/standin/standin.h"

namespace {

using Table = std::map<std::uint8_t, std::string>;

// Loads the keys from the stand-in; returns the failure's text ("" on success).
std::string Load(const std::string& base) {
  // Catch yields an empty error when nothing is raised, and its text is "".
  return gavel::Catch([&] { atrium::LoadMasterKeys(base); }).Text();
}

class MasterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { gavel::SetLogWriter(reports_); }
  // Puts stderr back so that later output does not land in this test's capture.
  void TearDown() override { gavel::SetLogWriter(gavel::Stderr()); }

  standin::Server atrium_;
  std::shared_ptr<support::ReportCapture> reports_ = std::make_shared<support::ReportCapture>();
};

TEST_F(MasterKeyTest, OneGetWithoutParametersFillsTheTable) {
  standin::ServeMasterKeys(atrium_, {{1, "k1"}, {2, "0xabcd"}});
  ASSERT_EQ(Load(atrium_.BaseURL()), "");
  EXPECT_EQ(atrium::MasterKeys().Keys(), (Table{{1, "k1"}, {2, "0xabcd"}}));
  const auto reqs = atrium_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/masterkey");
  // The empty query shows that the fetch sends no ident or token.
  EXPECT_EQ(reqs[0].query, "");
}

TEST_F(MasterKeyTest, FetchFailures) {
  // Expected both for an empty object and for absent data: a reply without keys counts as a
  // failure, not as an empty table.
  const std::string none = "failed to get master key from '" + atrium_.BaseURL() + "'";
  struct Case {
    const char* name;
    standin::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty object", standin::Envelope(200, platform::Json::object()), none},
      {"no data", standin::Envelope(200), none},
      {"status", standin::Status(503, "down"), "503 Service Unavailable"},
      {"reply code", standin::Envelope(401, nullptr, "denied"), "HTTP/401 denied"},
      {"array", standin::Envelope(200, platform::Json::array({"k"})),
       "master keys: data is array, not an object"},
      {"number key", standin::Envelope(200, platform::Json{{"1", 5}}),
       "master keys: key of slot 1 is number, not a text"},
      {"slot too big", standin::Envelope(200, platform::Json{{"256", "k"}}),
       "master keys: '256' is not a slot number"},
      {"slot not a number", standin::Envelope(200, platform::Json{{"a", "k"}}),
       "master keys: 'a' is not a slot number"},
  };
  for (const Case& c : cases) {
    // Each round replaces the route's answer, so one server serves the whole list of cases.
    atrium_.Route("GET", "/api/masterkey", c.answer);
    EXPECT_EQ(Load(atrium_.BaseURL()), c.want) << c.name;
  }
  // Only some failure is required here; the wording for a body that is no envelope is left open.
  atrium_.Route("GET", "/api/masterkey", standin::NotEnvelope());
  EXPECT_NE(Load(atrium_.BaseURL()), "");

  // Leading zeros name the same slot; "0x" keys are kept as given.
  atrium_.Route("GET", "/api/masterkey",
                standin::Envelope(200, platform::Json{{"007", "0x00ff"}, {"255", "last"}}));
  ASSERT_EQ(Load(atrium_.BaseURL()), "");
  // Exact equality also proves replacement: slots 1 and 2 left by an earlier load would make it
  // fail.
  EXPECT_EQ(atrium::MasterKeys().Keys(), (Table{{7, "0x00ff"}, {255, "last"}}));
  // A key's value must not reach the log, even when loading succeeds.
  EXPECT_EQ(reports_->Text().find("0x00ff"), std::string::npos) << reports_->Text();
}

TEST_F(MasterKeyTest, UnreachableCentralServiceFails) {
  standin::ClosedPort closed;
  const std::string err = Load("http://127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_NE(err, "");
  // A failed connection must keep its own error and not be reported as a reply without keys.
  EXPECT_EQ(err.find("failed to get master key"), std::string::npos) << err;
}

}  // namespace
