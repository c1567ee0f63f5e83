// "/api/networks": GET lists, for the gateway beside the service, the networks changed since
// a time with their gateway keys (callers admitted by the trusted address range on the
// connection's peer, no token; anyone else gets a plain 404); POST edits several of the
// token's account's networks, one line of properties per network.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nimbus/prop.h"
#include "platform/http/mux.h"
#include "tiller/param/checker.h"

namespace vantor::api_nets {

void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The property maps of a bulk edit, one per line, as an argument value.
struct PropsList {
  std::vector<nimbus::Prop> list;
  platform::Json ToJson() const;
};

// The lines of a bulk edit's text (views into it): split at line feeds, trimmed, blank ones
// left out.
std::vector<std::string_view> EditLines(std::string_view text);

// The checker of POST's `props`: one property map per non-empty (trimmed) line, each naming
// a network in "name" and no "ident".
tiller::param::CheckResult ParsePropsList(const std::string& text);

}  // namespace vantor::api_nets
