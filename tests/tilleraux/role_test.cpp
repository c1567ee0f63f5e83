// The role check action over the role table of the test schema: which callers pass, the
// 403 text naming the first failing mask's roles, and a bag without token information; and
// the test of one role by its index.
#include "tilleraux/role.h"

#include <gtest/gtest.h>

#include <memory>

#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "tilleraux/token.h"

namespace tilleraux {
namespace {

class RoleIsTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    log_ = std::make_shared<support::ReportCapture>();
    gavel::SetLogWriter(log_);
    handle_ = support::OpenDb(address());
    ASSERT_FALSE(nimbus::InitI18N(
        *handle_, "lang", "zh_CN",
        {{"role_developer", "开发者"}, {"role_must_be", "您必须是以下角色（之一）：%s"}}));
    ASSERT_FALSE(nimbus::InitRoles(*handle_, "role"));
    ASSERT_FALSE(nimbus::SetRole(2, "role_developer", "开发者"));
  }
  void TearDown() override {
    gavel::SetLogWriter(gavel::Stderr());
    DbTest::TearDown();
  }

  // The action's outcome for a caller with user word uid (no token information when null):
  // 0 when the chain goes on, else the reply's code; mesg gets the reply's message.
  std::int64_t Run(const tiller::Action& action, std::optional<std::uint64_t> uid,
                   std::string* mesg = nullptr) {
    tiller::arg::ArgsPtr bag = tiller::arg::Args::Acquire();
    if (uid)
      bag->WithContext("token",
                       TokenPtr(std::make_shared<const TokenInfo>(TokenInfo{"t", "u", *uid, 0})));
    platform::http::Recorder w;
    platform::http::Request r;
    r.SetTarget("/api/x");
    tiller::ActionResult res = action(*bag, w, r);
    if (res.Bag() != nullptr) return 0;
    tiller::Reply* reply = res.GetReply();
    if (reply == nullptr) return -1;
    if (mesg != nullptr) *mesg = reply->Mesg();
    return reply->Code;
  }

  std::shared_ptr<support::ReportCapture> log_;
  std::unique_ptr<tabula::DB> handle_;
};

TEST_F(RoleIsTest, CallersThatPassAndTheRefusalText) {
  const tiller::Action admin = RoleIs(nimbus::kRoleAdmin);
  EXPECT_EQ(Run(admin, nimbus::kRoleAdmin.bits | 123), 0);
  EXPECT_EQ(Run(admin, kOpsUid), 0);
  std::string mesg;
  EXPECT_EQ(Run(admin, nimbus::kRole2.bits | nimbus::kAccountBits, &mesg), 403);
  EXPECT_EQ(mesg, "您必须是以下角色（之一）：管理员");

  // A mask of two roles admits a holder of either; the text names both.
  const tiller::Action either = RoleIs(nimbus::Role(nimbus::kRoleAdmin | nimbus::kRole2));
  EXPECT_EQ(Run(either, nimbus::kRole2.bits), 0);
  EXPECT_EQ(Run(either, 0, &mesg), 403);
  EXPECT_TRUE(mesg == "您必须是以下角色（之一）：管理员, 开发者" ||
              mesg == "您必须是以下角色（之一）：开发者, 管理员")
      << mesg;

  // A bit without a row: an empty list, while its holder passes; the first failing mask
  // names the text; no masks admit every caller.
  const tiller::Action undefined = RoleIs(nimbus::kRole5);
  EXPECT_EQ(Run(undefined, nimbus::kRole5.bits), 0);
  EXPECT_EQ(Run(undefined, 0, &mesg), 403);
  EXPECT_EQ(mesg, "您必须是以下角色（之一）：");
  EXPECT_EQ(Run(RoleIs(nimbus::kRoleAdmin, nimbus::kRole2), nimbus::kRoleAdmin.bits, &mesg), 403);
  EXPECT_EQ(mesg, "您必须是以下角色（之一）：开发者");
  EXPECT_EQ(Run(RoleIs(std::vector<nimbus::Role>{}), 0), 0);
}

TEST_F(RoleIsTest, NoTokenInformationRaises) {
  try {
    Run(RoleIs(nimbus::kRoleAdmin), std::nullopt);
    ADD_FAILURE();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error().Text(), "contextual token info is nil");
  }
}

// Index 2 is defined (bit 41), 5 is not; an index outside 1..255 is nobody's.
TEST_F(RoleIsTest, HoldsRoleByIndex) {
  struct Case {
    std::uint64_t user;
    int idx;
    bool holds;
  };
  for (const Case& k : std::vector<Case>{{nimbus::kRole2.bits | 7, 2, true},
                                         {kOpsUid, 2, true},
                                         {nimbus::kRoleAdmin.bits, 2, false},
                                         {nimbus::kRoleAdmin.bits, 1, true},
                                         {nimbus::kRole5.bits, 5, false},
                                         {nimbus::kRole2.bits, 0, false},
                                         {nimbus::kRole2.bits, 258, false},
                                         {nimbus::kRole2.bits, -254, false}}) {
    EXPECT_EQ(HoldsRole(k.user, k.idx), k.holds) << k.user << " " << k.idx;
  }
}

}  // namespace
}  // namespace tilleraux
