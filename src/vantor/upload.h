// The upload and download mounts of the service: the chunked upload handler at
// "/api/upload" behind this service's token check, the store served as it is under "/dl/"
// and as attachments under "/fdl/", and the janitor of the store's top level.
//
// Known and kept as clients expect them: "/dl/" and "/fdl/" serve every stored file without
// a token; with `isolated` off all uploaders share one name space in the store; in verify
// mode an older stored file of the same name answers a confirmation.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "cfg/cfg.h"
#include "ferry/config.h"
#include "ferry/download.h"
#include "ferry/ferry.h"
#include "platform/http/mux.h"
#include "platform/task/periodic.h"

namespace vantor {

// The handler's settings from the `upload_cfg` section, paths as written.
ferry::Config UploadConfig(const cfg::UploadCfg& c);

// The tasks of the mounts, built stopped: the store janitor "upload-janitor" and, when
// `upload_cfg.conns` is above 0, the upload handler's rate-control janitor "upload-rate".
// The value owns the first and keeps the handler (owner of the second) alive; Start and
// Stop run both. The merge task is the package's own (ferry::MergeWorker).
class UploadTasks {
 public:
  UploadTasks(std::unique_ptr<platform::PeriodicTask> store,
              std::shared_ptr<ferry::Handler> handler)
      : store_(std::move(store)), handler_(std::move(handler)) {}
  void Start();
  void Stop();

 private:
  std::unique_ptr<platform::PeriodicTask> store_;
  std::shared_ptr<ferry::Handler> handler_;
};

// Mounts the three paths on mux and builds their tasks, for the caller to start and keep.
// Raises when the upload handler cannot be created (an empty or uncreatable directory).
std::unique_ptr<UploadTasks> InstallUpload(platform::http::Mux& mux, const cfg::UploadCfg& c);

// Whether a request target (path and query) is the upload path, whose handler writes the
// body to disk as it arrives: the server hands such requests over at their head.
bool StreamsBody(std::string_view target);

}  // namespace vantor
