// "/api/net/restore": imports a network package for an owner; the administrators' end of a
// transfer from another server, whose pusher posts its queued package here.
//
// declare runs during program initialisation, before the server starts; it raises
// std::logic_error when the path is already mounted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/mux.h"
#include "tiller/param/checker.h"

namespace vantor::api_net_restore {

void declare(const std::vector<platform::http::Mux*>& muxes = {});

// The checker of "data": the package the text decodes to, or the decoder's error text.
tiller::param::CheckResult ParsePackage(const std::string& text);

// An unsigned 64-bit number whose base follows its prefix: "0x" hexadecimal, "0b" binary,
// "0o" or a leading "0" octal, otherwise decimal (prefixes in either letter case). None for
// anything else, an overflow included.
std::optional<std::uint64_t> ParseOwner(std::string_view text);

}  // namespace vantor::api_net_restore
