/*
 * Reports events to an HTTP service as form posts without making the caller wait for the network.
 * Emit puts an event on a bounded backlog, and sender threads take events from it and post them.
 * Before a reporter is built, getBeaconReportURL derives the event address and probes it, so a
 * reporter exists only once the service has answered. InstallBeaconReporter also publishes the
 * reporter for the whole process.
 */
#include "nimbus/beacon.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>

#include "base/printf/printf.h"
#include "base/text/ascii.h"
#include "gavel/gavel.h"
#include "nimbus/request.h"
#include "nimbus/util.h"
#include "platform/task/thread_name.h"

namespace nimbus {
namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// Written by InstallBeaconReporter, read by anyone.
std::atomic<std::shared_ptr<BeaconReporter>>& Installed() {
  // A local static is initialised on first use, safely even when threads race for it. The atomic
  // pointer lets readers load while an install replaces it.
  static std::atomic<std::shared_ptr<BeaconReporter>> installed;
  return installed;
}

bool HasHttpScheme(std::string_view url) {
  const std::string head = platform::text::AsciiLower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

Request FormPost(const std::string& url, std::string body, std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"User-Agent", UserAgent()}, {"Content-Type", kFormType}};
  r.body = std::move(body);
  // The deadline is a fixed point in time that starts running here, so build the request right
  // before sending it.
  r.deadline = platform::http_client::Clock::now() + timeout;
  return r;
}

// The flag is true for faults in the given settings and false where the probe of the service
// failed.
ErrBeaconConfig Fatal(std::string mesg) { return {std::move(mesg), true}; }

}  // namespace

// The threads start in the body, after the address, source, options and backlog they use are set.
// A sender count of 0 becomes 1, since otherwise nothing would empty the backlog.
BeaconReporter::BeaconReporter(std::string url, std::string src, BeaconOptions options)
    : url_(std::move(url)), src_(std::move(src)), opt_(options), backlog_(options.backlog) {
  const std::size_t senders = std::max<std::size_t>(1, opt_.senders);
  senders_.reserve(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    senders_.emplace_back([this] {
      platform::NameThisThread("beacon-send");
      while (std::optional<Event> event = backlog_.Receive()) Send(*event);
    });
  }
}

BeaconReporter::~BeaconReporter() {
  // Receive is called without a stop token, so only closing the backlog ends the loops; the stop
  // request of a jthread would not. Destruction can therefore take as long as posting the buffered
  // events.
  backlog_.Close();  // the senders post what is buffered, then end
  for (std::jthread& s : senders_) s.join();
}

bool BeaconReporter::Emit(std::string level, std::string type, std::string title,
                          std::string detail) {
  Event event{std::move(level), std::move(type), std::move(title), std::move(detail)};
  // Keep the title for the drop report; the event itself is consumed by TrySend.
  std::string dropped = event.title;
  if (backlog_.TrySend(std::move(event))) return true;
  gavel::Log("BeaconReporter: event dropped, every sender busy: %s", dropped);
  return false;
}

bool BeaconReporter::ServerError(std::string title, std::string detail) {
  return Emit("2", "server", std::move(title), std::move(detail));
}

// Runs on several sender threads at once without a lock, as it only reads members set at
// construction.
void BeaconReporter::Send(const Event& event) const {
  const Values form{{"source", {src_}},
                    {"level", {event.level}},
                    {"type", {event.type}},
                    {"title", {event.title}},
                    {"detail", {event.detail}}};
  // A transport failure is reported (with its stack) where ExecHttpRequest catches it;
  // whatever the service answers is not looked at.
  ExecHttpRequest(FormPost(url_, EncodeValues(form), opt_.timeout));
}

// Checks the scheme, parses the URL, builds the event address and then posts to it once. The
// caller waits for that post, up to the timeout.
std::pair<std::string, std::optional<ErrBeaconConfig>> getBeaconReportURL(
    std::string_view url, std::chrono::milliseconds timeout) {
  if (!HasHttpScheme(url)) return {"", Fatal("getBeaconReportURL: must be http or https")};
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {"",
            Fatal(platform::Sprintf("getBeaconReportURL(%s): %v", url, parsed.error().message()))};
  }
  // Keeps only scheme, host and port from the given URL. User information, path and query are
  // dropped, and the fixed event path takes their place.
  const std::string report = platform::text::AsciiLower(parsed->scheme()) + "://" +
                             std::string(parsed->encoded_host_and_port()) + kBeaconEventPath;

  Response res;
  // The probe is a form post with an empty body, and only status 200 counts as success.
  if (const gavel::Error err = platform::http_client::Do(FormPost(report, "", timeout), res)) {
    return {"", ErrBeaconConfig{platform::Sprintf("getBeaconReportURL(%s): %v", report, err.Text()),
                                false}};
  }
  if (res.status != 200) {
    return {"",
            ErrBeaconConfig{
                platform::Sprintf("getBeaconReportURL(%s): %v", report, res.status_text), false}};
  }
  return {report, std::nullopt};
}

BeaconResult NewBeaconReporter(std::string_view url, std::string_view env, std::string_view host,
                               std::string_view program, BeaconOptions options) {
  auto [report, err] = getBeaconReportURL(url);
  // Returning here means that no sender thread is started for an address that failed.
  if (err) return {nullptr, std::move(err)};
  // The source joins three parts: "prod", "h1" and "app 1.2" give "prod:h1:app 1.2".
  return {std::make_shared<BeaconReporter>(
              std::move(report), platform::Sprintf("%s:%s:%s", env, host, program), options),
          std::nullopt};
}

BeaconResult InstallBeaconReporter(std::string_view url, std::string_view env,
                                   std::string_view host, std::string_view version,
                                   BeaconOptions options) {
  // Both checks come before the probe, so an empty setting is refused without network traffic.
  if (env.empty()) return {nullptr, Fatal("BeaconReportConfig.Env为空")};
  if (host.empty()) return {nullptr, Fatal("BeaconReportConfig.Host为空")};
  BeaconResult made =
      NewBeaconReporter(url, env, host, ExeName() + " " + std::string(version), options);
  // Stored only on success, so a failed install leaves an earlier reporter in place. A replaced
  // reporter is destroyed, and its senders joined, by whoever lets go of it last.
  if (made.first) Installed().store(made.first);
  return made;
}

// Null until an install has succeeded. The returned pointer keeps the reporter alive even if
// another replaces it meanwhile.
std::shared_ptr<BeaconReporter> InstalledBeaconReporter() { return Installed().load(); }

}  // namespace nimbus
