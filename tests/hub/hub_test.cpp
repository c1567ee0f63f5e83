// What every dashboard endpoint shares: rows of the endpoint table run through the real
// request road with the central service's stand-in, including a row without the
// administrator role (as the debug-file list has), and the paging values they hand on.
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "hub/fixture.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "support/standin/standin.h"
#include "tilleraux/token.h"

namespace hub {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class ChainTest : public testing::HubDbTest {
 protected:
  void SetUp() override {
    SetUpTables({"tokens"});
    if (IsSkipped()) return;
    ASSERT_FALSE(nimbus::InitI18N(*pool_, "lang", "zh_CN",
                                  {{"role_must_be", "您必须是以下角色（之一）：%s"}}));
    ASSERT_FALSE(nimbus::InitRoles(*pool_, "role"));
    // The process's token store (made once) asks this central service.
    static std::unique_ptr<tabula::DB> tokens;
    static standin::Server central;
    [[maybe_unused]] static const bool ready = [this] {
      tokens = support::OpenDb(address());
      tilleraux::Init(*tokens, central.BaseURL());
      return true;
    }();
    standin::ServeCentral(central, {{{"c-admin", nimbus::kRoleAdmin.bits | 7, "a", "a", kMax, 0},
                                     {"c-plain", 8, "p", "p", kMax, 1}},
                                    {},
                                    {{"c-refused", standin::Envelope(423, nullptr, "停用")}}});
  }

  // The envelope of a GET of target on mux.
  static platform::Json Call(const platform::http::Mux& mux, const std::string& target) {
    platform::http::Recorder w;
    platform::http::Request r = platform::http::NewRequest("GET", target);
    mux.ServeHTTP(w, r);
    return platform::ParseJson(w.Body());
  }
};

TEST_F(ChainTest, TokenThenRoleUnlessTheRowWaivesIt) {
  // The handler answers the page that the common parameters give.
  const tiller::Action paged = [](tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                  platform::http::Request&) -> tiller::ActionResult {
    const Page p = PageOf(bag);
    return tiller::Reply(200).WithData({{"limit", p.limit}, {"offset", p.offset}});
  };
  platform::http::Mux mux;
  tiller::Register(Declare({"/api/hub/paged", paged, "h", {PageParam(), LimitParam()}}), {&mux});
  tiller::Register(Declare({"/api/hub/debug/data", paged, "h", {PageParam(), LimitParam()}, false}),
                   {&mux});

  struct Case {
    std::string target;
    std::int64_t code;
    std::string mesg;  // or the data's JSON for code 200
  };
  const std::vector<Case> cases = {
      {"/api/hub/paged?t=c-admin", 200, R"({"limit":10,"offset":0})"},
      {"/api/hub/paged?t=c-admin&page=3&limit=100", 200, R"({"limit":100,"offset":200})"},
      {"/api/hub/paged?t=c-plain", 403, "您必须是以下角色（之一）：管理员"},
      {"/api/hub/paged?t=c-refused", 423, "停用"},
      {"/api/hub/debug/data?t=c-plain&page=2", 200, R"({"limit":10,"offset":10})"},
      {"/api/hub/debug/data?t=c-refused", 423, "停用"},
      {"/api/hub/debug/data?t=nobody", 401, "invalid token"},
  };
  for (const Case& c : cases) {
    const platform::Json got = Call(mux, c.target);
    EXPECT_EQ(got["code"], c.code) << c.target;
    if (c.code == 200) {
      EXPECT_EQ(platform::WriteJson(got["data"]), c.mesg) << c.target;
    } else {
      EXPECT_EQ(got["mesg"], c.mesg) << c.target;
    }
  }
}

}  // namespace
}  // namespace hub
