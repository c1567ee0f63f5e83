/*
 * Refuses a request whose caller lacks a required role, and tests single roles by index. RoleIs
 * reads the token information that ValidateToken left in the bag, so it must run after it.
 */
#include "tilleraux/role.h"

#include <optional>
#include <string>
#include <utility>

#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "base/printf/printf.h"
#include "tilleraux/token.h"

namespace tilleraux {

tiller::Action RoleIs(std::vector<nimbus::Role> masks) {
  return [masks = std::move(masks)](tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                    platform::http::Request& r) -> tiller::ActionResult {
    const nimbus::Localizer ll = nimbus::L10N(r);
    const TokenPtr info = TokenOf(bag);
    if (!info) gavel::Raise("contextual token info is nil");
    for (const nimbus::Role mask : masks) {
      if (nimbus::Role(info->Uid).Is(mask)) continue;
      std::string names;
      for (const nimbus::roleInfo& role : mask.Values(&ll)) {
        if (!names.empty()) names += ", ";
        names += role.Name;
      }
      tiller::Reply refused(403);
      // Escaped so that a percent sign in a translated role name is printed as written.
      refused.WithHelp(platform::EscapePercent(ll("role_must_be", names)));
      return refused;
    }
    return bag;
  };
}

bool HoldsRole(nimbus::Role user, int idx) {
  // The range is tested before the cast, which would otherwise turn 257 into index 1.
  if (idx < 1 || idx > 255) return false;
  const std::optional<nimbus::roleInfo> role = nimbus::GetRole(static_cast<std::uint8_t>(idx));
  return role && user.Is(role->Role);
}

}  // namespace tilleraux
