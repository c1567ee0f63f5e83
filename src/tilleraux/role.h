// The role check of an endpoint chain: stands after ValidateToken and admits a caller whose
// user word holds every mask given (one bit of a mask satisfies it); and the test of one
// role by its index, for endpoints whose answer depends on a configured role.
//
// The action keeps only its masks, fixed when the endpoint is declared; it and HoldsRole
// read the role map without a lock and are safe for any number of requests at once.
#pragma once

#include <cstdint>
#include <vector>

#include "nimbus/role.h"
#include "tiller/road.h"

namespace tilleraux {

// The action: for the first mask the caller's user word does not share a role bit with, a
// 403 reply with the localised "role_must_be" text naming that mask's defined roles
// (localised, joined by ", "). Raises "contextual token info is nil" when the bag holds no
// token information. No masks admit every caller.
tiller::Action RoleIs(std::vector<nimbus::Role> masks);

template <typename... R>
tiller::Action RoleIs(nimbus::Role first, R... rest) {
  return RoleIs(std::vector<nimbus::Role>{first, nimbus::Role(rest)...});
}

// True when role index idx (1..255) has a row in the role map and user shares a role bit
// with its mask; an index outside that range, or one without a row, is held by nobody.
bool HoldsRole(nimbus::Role user, int idx);

}  // namespace tilleraux
