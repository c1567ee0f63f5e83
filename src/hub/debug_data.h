// The raw frame files that the telemetry endpoint keeps for one node (one per local day,
// "YYYYMMDD.log", in the node's folder of the upload store), each with the address under which
// the attachment download mount "/fdl/" delivers it.
//
// Only reads the directory; the telemetry endpoint may append to the files and the raw-log
// janitor remove them meanwhile, so a listing is a snapshot. Stateless; safe for concurrent
// use. A directory that exists but cannot be read raises.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "tiller/reply.h"
#include "tiller/road.h"

namespace hub {

// [{"name", "url"}] of the files (not the folders) in the frame directory of serial under
// rawDir, names in descending byte order (the newest day first); url is selfAddr,
// "/fdl/wbl2c/", the serial, "/" and the name, unescaped. [] when the serial names no folder
// ("", ".", "..", or holding "/" or NUL) or the folder does not exist.
platform::Json debugData(const std::filesystem::path& rawDir, std::string_view selfAddr,
                         std::string_view serial);

// The documented example reply of the endpoint.
tiller::Reply DebugDataExample();

// "/api/hub/debug/data" (any valid token; no role).
tiller::ActionResult apiDebugDataGet(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                     platform::http::Request& r);

}  // namespace hub
