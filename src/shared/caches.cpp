#include "shared/caches.h"

#include <optional>

#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "gavel/gavel.h"
#include "nimbus/role.h"
#include "nimbus/util.h"
#include "tilleraux/token.h"

namespace shared {
namespace {

using namespace std::chrono_literals;

// Options of one cache on the deps' clock.
template <typename C>
typename C::Options Opts(const Caches::Deps& deps, std::chrono::nanoseconds lifetime, bool extend) {
  typename C::Options o;
  o.lifetime = lifetime;
  o.extend_on_read = extend;
  o.expiry_task = deps.expiry_tasks;
  o.now = deps.now;
  return o;
}

// Runs a load under a guard: a failure is logged with its call stack and becomes a miss.
template <typename C, typename F>
std::optional<typename C::Loaded> Guarded(F&& load) {
  std::optional<typename C::Loaded> out;
  gavel::Catch([&] { out = load(); });
  return out;
}

using FwVer = Cache<std::string, std::optional<std::string>>;
using Owner = Cache<std::string, std::uint64_t>;
using Nodes = Cache<std::string, std::shared_ptr<const set::Set>>;
using Users = Cache<std::int64_t, std::shared_ptr<const UserInfo>>;

// How long a pair that the central service does not know stays unknown without asking.
constexpr std::chrono::minutes kUnknownFwVerLife{5};

}  // namespace

Caches::Caches(Deps deps)
    : deps_(std::move(deps)),
      fwVerCache([this] {
        auto o = Opts<FwVer>(deps_, 24h, true);
        o.loader = [this](const std::string& key) {
          return Guarded<FwVer>([&]() -> std::optional<FwVer::Loaded> {
            const std::size_t lf = key.find('\n');
            gavel::Assert(lf != std::string::npos, "fwVerCache: invalid key '%s'", key);
            const std::string_view rest = std::string_view(key).substr(lf + 1);
            const std::string_view app = nimbus::TrimSpace(std::string_view(key).substr(0, lf));
            const std::string_view mcu = nimbus::TrimSpace(rest.substr(0, rest.find('\n')));
            std::string ver;
            const std::string vers = platform::Sprintf("app:%s,mcu:%s", app, mcu);
            if (atrium::Outcome failed = deps_.central().FwVer(deps_.serviceToken(), vers, ver)) {
              if (failed->Code != 404) throw *failed;
              // Every read of a node asks for its pair: the answer that the central service
              // knows none is kept a while (the client logged it), so that it is asked and
              // logged once in that time rather than at every read.
              return FwVer::Loaded{std::nullopt, kUnknownFwVerLife, false};
            }
            return FwVer::Loaded{std::move(ver)};
          });
        };
        return o;
      }()),
      nodeListCache(Opts<decltype(nodeListCache)>(deps_, 2s, false)),
      netOwnerCache([this] {
        auto o = Opts<Owner>(deps_, 30s, false);
        o.loader = [this](const std::string& network) {
          return Guarded<Owner>([&]() -> std::optional<Owner::Loaded> {
            std::uint64_t owner = 0;
            if (!deps_.db().QueryRow("SELECT owner FROM network WHERE name=?", network).Scan(owner))
              return std::nullopt;
            return Owner::Loaded{owner};
          });
        };
        return o;
      }()),
      netListCache(Opts<decltype(netListCache)>(deps_, 2s, false)),
      netNodesCache([this] {
        auto o = Opts<Nodes>(deps_, 60s, true);
        o.loader = [this](const std::string& network) {
          return Guarded<Nodes>([&]() -> std::optional<Nodes::Loaded> {
            auto numbers = std::make_shared<set::Set>();
            tabula::FetchRow(
                tabula::Query(deps_.db(), "SELECT node_no FROM node WHERE network=?", network),
                [&](const tabula::Record& rec) {
                  numbers->Add(std::to_string(rec.Int("node_no")));
                  return true;
                });
            return Nodes::Loaded{std::move(numbers)};
          });
        };
        return o;
      }()),
      netStatCache(Opts<decltype(netStatCache)>(deps_, 0s, false)),
      propLockCache(Opts<decltype(propLockCache)>(deps_, 0s, false)),
      statRptCache(Opts<decltype(statRptCache)>(deps_, 3s, false)),
      topoCache(Opts<decltype(topoCache)>(deps_, 3s, false)),
      userInfoCache([this] {
        auto o = Opts<Users>(deps_, 1h, false);
        o.loader = [this](const std::int64_t& uid) {
          return Guarded<Users>([&]() -> std::optional<Users::Loaded> {
            atrium::UserName user;
            if (atrium::Outcome failed =
                    deps_.central().LookupUser(deps_.serviceToken(), uid, user))
              throw *failed;
            return Users::Loaded{std::make_shared<const UserInfo>(
                UserInfo{std::move(user.Login), std::move(user.Name)})};
          });
        };
        return o;
      }()) {}

std::string FwVerKey(int appMajor, int appMinor, int appPatch, int mcuMajor, int mcuMinor,
                     int mcuPatch) {
  return platform::Sprintf("%d.%d.%d\n%d.%d.%d", appMajor, appMinor, appPatch, mcuMajor, mcuMinor,
                           mcuPatch);
}

Caches& Shared() {
  static Caches caches(Caches::Deps{
      .db = database::MainDb,
      .serviceToken =
          [] {
            return tilleraux::CreateToken(nimbus::kRoleAdmin, nimbus::kRoleAdmin | 1, "vantor",
                                          "vantor", "")
                .Token;
          },
      .central = []() -> const atrium::Client& { return atrium::Default(); },
      .now = nullptr,
      .expiry_tasks = true,
  });
  return caches;
}

}  // namespace shared
