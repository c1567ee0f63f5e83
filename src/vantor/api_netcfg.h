// GET "/api/net/cfg": an owned network's configuration blob and key for its devices, each in
// the encrypted stream under a version of the stream key table, base64-encoded.
//
// SetStreamKeys runs once on the start-up thread, after the configuration is loaded and
// before the server accepts requests; requests only read the table afterwards. declare runs
// during program initialisation and raises std::logic_error for a path already mounted.
#pragma once

#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "nimbus/crypt.h"
#include "platform/http/mux.h"

namespace vantor::api_netcfg {

// Builds the key table from the hexadecimal `stream_key` setting; the error of StreamKeys
// (which never echoes the key) otherwise, leaving the table as it was.
gavel::Error SetStreamKeys(std::string_view hex);
// The key table; empty before SetStreamKeys.
const nimbus::KeyTable& StreamKeys();

// Builds the endpoint and registers it on muxes (the process-wide multiplexer when empty).
void declare(const std::vector<platform::http::Mux*>& muxes = {});

}  // namespace vantor::api_netcfg
