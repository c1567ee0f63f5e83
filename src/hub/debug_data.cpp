/*
 * Lists the frame files kept for one node as name and address pairs. apiDebugDataGet takes the
 * store folder and the service's own address from the configuration and passes them with the
 * serial to debugData, which reads the directory and builds the list. A folder that is absent
 * gives an empty list; other read failures are raised.
 */
#include "hub/debug_data.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/printf/printf.h"
#include "cfg/cfg.h"
#include "gavel/gavel.h"
#include "telemetry/mprop.h"

namespace hub {

namespace fs = std::filesystem;

platform::Json debugData(const fs::path& rawDir, std::string_view selfAddr,
                         std::string_view serial) {
  platform::Json out = platform::Json::array();
  const std::optional<fs::path> dir = telemetry::RawDir(rawDir, serial);
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // Tested before the general check, because a node without a folder is answered with [] and not
  // with a failure.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) gavel::Raise(platform::Sprintf("read %s: %s", dir->string(), ec.message()));
  std::vector<std::string> names;
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop simply
  // stops; only the check after it tells a failure from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An entry removed since the directory was read is not listed.
    std::error_code gone;
    const fs::file_status st = it->status(gone);
    if (!gone && !fs::is_directory(st)) names.push_back(it->path().filename().string());
  }
  if (ec) gavel::Raise(platform::Sprintf("read %s: %s", dir->string(), ec.message()));
  // Directory order is unspecified, so the order of the reply comes from this sort alone.
  std::sort(names.begin(), names.end(), std::greater<>());
  const std::string prefix =
      std::string(selfAddr) + "/fdl/" + telemetry::kRawFolder + "/" + std::string(serial) + "/";
  for (const std::string& name : names) out.push_back({{"name", name}, {"url", prefix + name}});
  return out;
}

tiller::Reply DebugDataExample() {
  constexpr char kUrl[] = "https://atrium.example.com/dl/debug/telemetry/AB-1234-00001/";
  platform::Json list = platform::Json::array();
  for (const char* name : {"20240624.log", "20240623.log"})
    list.push_back({{"name", name}, {"url", std::string(kUrl) + name}});
  return tiller::Reply(200).WithData(std::move(list));
}

tiller::ActionResult apiDebugDataGet(tiller::arg::Args& bag, platform::http::ResponseWriter&,
                                     platform::http::Request&) {
  const fs::path rawDir = fs::path(cfg::Get().upload_cfg.Store) / telemetry::kRawFolder;
  return tiller::Reply(200).WithData(
      debugData(rawDir, cfg::SelfAddr(), tiller::arg::Get<std::string>(bag, "sn")));
}

}  // namespace hub
