// The node store's environment reads and writes the process's shared caches.
#include "vantor/node_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "shared/caches.h"
#include "vantor/store_fixture.h"

namespace vantor {
namespace {

class SharedNodeEnvTest : public testing::StoreTest {};

TEST_F(SharedNodeEnvTest, GoesThroughTheSharedCaches) {
  const NodeEnv env = SharedNodeEnv();

  shared::fwVerCache().Set("1.2.3\n4.5.6", "9.9.9");
  EXPECT_EQ(env.fwVer("1.2.3\n4.5.6"), "9.9.9");

  shared::userInfoCache().Set(
      77, std::make_shared<const shared::UserInfo>(shared::UserInfo{"13800000077", "Seven"}));
  const std::optional<shared::UserInfo> user = env.users(77);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->login, "13800000077");
  EXPECT_EQ(user->name, "Seven");

  set::Set keys;
  keys.Add("node_name");
  const std::function<void()> takeBack = env.lockProps("SN-ENV", keys, std::chrono::seconds(120));
  const auto locked = shared::propLockCache().Get("SN-ENV");
  ASSERT_TRUE(locked && *locked);
  EXPECT_TRUE((*locked)->Has("node_name"));
  takeBack();  // there was no lock before
  EXPECT_EQ(shared::propLockCache().Get("SN-ENV"), std::nullopt);

  shared::netNodesCache().Set("B:7", std::make_shared<const set::Set>(keys));
  env.evictNetNodes("B:7");
  // Deleted straight from the cache: a Get would run the loader.
  EXPECT_FALSE(shared::netNodesCache().Delete("B:7"));
}

}  // namespace
}  // namespace vantor
