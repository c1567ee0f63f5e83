// "/api/network": the networks of the token's account: GET lists them (paged, filtered, through
// the 2 s list cache), POST creates ("B:") or edits one, DELETE removes an empty one.
//
// declare runs once during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted. The handlers use the process's network
// store (shared::Networks) at request time.
#pragma once

#include <string>
#include <vector>

#include "network/network.h"
#include "platform/http/mux.h"
#include "tiller/param/checker.h"

namespace vantor::api_network {

void declare(const std::vector<platform::http::Mux*>& muxes = {});

// A property map as an argument value (its JSON form is that of the map).
struct PropArg {
  nimbus::Prop props;
  platform::Json ToJson() const;
};

// The checker of `props`: parses "key:value,..." into a PropArg, or fails with the parser's
// text.
tiller::param::CheckResult ParseProps(const std::string& text);

// The key of the list cache for a filter, page and limit.
std::string ListKey(const network::network& filter, std::int64_t page, std::int64_t limit);

}  // namespace vantor::api_network
