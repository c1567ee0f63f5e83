/*
 * Turns the configuration into an upload handler, mounts it next to the two download routes and
 * hands back the tasks that go with them, idle until the caller starts them. The mount and
 * StreamsBody compare against one path constant, so the early hand-over of bodies cannot drift
 * from the route.
 */
#include "vantor/upload.h"

#include <string>
#include <string_view>
#include <utility>

#include "ferry/ferry.h"
#include "ferry/fileserver.h"
#include "gavel/gavel.h"
#include "osprey/log.h"
#include "tilleraux/token.h"

namespace vantor {

namespace {
constexpr std::string_view kUploadPath = "/api/upload";
}  // namespace

ferry::Config UploadConfig(const cfg::UploadCfg& c) {
  ferry::Config out;
  out.Queue = c.Queue;
  out.Store = c.Store;
  out.Limit = c.Limit;
  out.Chunk = c.Chunk;
  out.Conns = c.Conns;
  out.CORS = c.Cors;
  out.Iso = c.Isolated;
  out.Check = c.Check;
  out.Verify = c.Verify;
  return out;
}

// RateJanitor is null when there is no rate control; then the store janitor alone runs.
void UploadTasks::Start() {
  store_->Start();
  if (platform::PeriodicTask* rate = handler_->RateJanitor()) rate->Start();
}

void UploadTasks::Stop() {
  if (platform::PeriodicTask* rate = handler_->RateJanitor()) rate->Stop();
  store_->Stop();
}

std::unique_ptr<UploadTasks> InstallUpload(platform::http::Mux& mux, const cfg::UploadCfg& c) {
  const ferry::Config config = UploadConfig(c);
  gavel::Error err;
  std::shared_ptr<ferry::Handler> handler = ferry::NewHandler(&config, &err);
  // A null handler marks the failure, and err holds its reason for Assert to raise.
  if (!handler) gavel::Assert(err);
  // The text carries upload names, so it goes in as a value, never as the record's format.
  handler->WithLogger([](std::string_view text) { osprey::Log("{{text}}", "text", text); });
  handler->OnBeforeUpload([](std::string& token, platform::http::Request&) -> gavel::Error {
    const tilleraux::Checked checked = tilleraux::CheckToken(token);
    if (checked.Code == 200) return {};
    return gavel::Error::New(checked.Mesg);
  });
  mux.Handle(std::string(kUploadPath), handler->AsHandler());
  mux.Handle("/dl/", ferry::FileServer(config.Store, "/dl/"));
  mux.Handle("/fdl/", ferry::AttachmentHandler(config.Store));
  return std::make_unique<UploadTasks>(ferry::NewStoreJanitor(config.Store), std::move(handler));
}

// The query is cut first: "/api/upload?x=1" matches, "/api/upload/" does not. Without a "?", find
// gives npos and the whole target is compared.
bool StreamsBody(std::string_view target) {
  return target.substr(0, target.find('?')) == kUploadPath;
}

}  // namespace vantor
