// The event reporter: sends events (level, type, title, detail) to the operators' event
// service as form posts, without waiting and without retry.
//
// A reporter is built only after its event service answered a probe. Events are handed to a
// small fixed set of sender tasks through a bounded backlog; when every sender is busy and
// the backlog is full, the event is dropped and the drop logged, so a dead or slow event
// service costs events, never threads or memory. A failed post is logged through gavel's
// Catch (with its call stack) and lost; the status of an answer is not looked at.
//
// A BeaconReporter is safe for concurrent use: Emit and ServerError may be called from any
// thread and return at once. Destroying it stops its senders after the backlog is posted.
// Nothing here raises into the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/channel/channel.h"

namespace nimbus {

// The probe's and one event post's client time-outs.
inline constexpr std::chrono::seconds kBeaconProbeTimeout{1};
inline constexpr std::chrono::seconds kBeaconPostTimeout{3};
// The path every event is posted to, on the configured scheme and host.
inline constexpr char kBeaconEventPath[] = "/api/event";

// The failure of building or installing a reporter. fatal: a configuration fault that a
// retry cannot cure; not fatal: the event service could not be reached or refused the probe.
struct ErrBeaconConfig {
  std::string mesg;
  bool fatal = false;
  const std::string& Error() const { return mesg; }
};

struct BeaconOptions {
  std::size_t senders = 2;   // posts under way at the same time
  std::size_t backlog = 32;  // events waiting for a sender
  std::chrono::milliseconds timeout = kBeaconPostTimeout;
};

class BeaconReporter {
 public:
  // A reporter posting to url (a report URL, see getBeaconReportURL) with src as "source".
  BeaconReporter(std::string url, std::string src, BeaconOptions options = {});
  ~BeaconReporter();
  BeaconReporter(const BeaconReporter&) = delete;
  BeaconReporter& operator=(const BeaconReporter&) = delete;

  // "<env>:<host>:<program>".
  const std::string& Src() const { return src_; }
  // The report URL events go to.
  const std::string& Url() const { return url_; }

  // Queues one event for a sender and returns at once; false when it was dropped.
  bool Emit(std::string level, std::string type, std::string title, std::string detail);
  // The report of a server failure: level "2", type "server".
  bool ServerError(std::string title, std::string detail);

 private:
  struct Event {
    std::string level;
    std::string type;
    std::string title;
    std::string detail;
  };
  void Send(const Event& event) const;

  const std::string url_;
  const std::string src_;
  const BeaconOptions opt_;
  platform::Channel<Event> backlog_;
  std::vector<std::jthread> senders_;  // last: they end before what they use goes away
};

using BeaconResult = std::pair<std::shared_ptr<BeaconReporter>, std::optional<ErrBeaconConfig>>;

// Validates env ("BeaconReportConfig.Env为空") and host ("BeaconReportConfig.Host为空"), both
// fatal and in that order, builds a reporter with the program "<ExeName> <version>" and
// installs it as the package's reporter. There is no built-in address: an empty url fails as
// a URL without a scheme. Returns the reporter, or null and the error of NewBeaconReporter.
BeaconResult InstallBeaconReporter(std::string_view url, std::string_view env,
                                   std::string_view host, std::string_view version,
                                   BeaconOptions options = {});

// Builds a reporter after probing the event service; src is "%s:%s:%s" of env, host and
// program. Returns the reporter, or null and the error of getBeaconReportURL unchanged.
BeaconResult NewBeaconReporter(std::string_view url, std::string_view env, std::string_view host,
                               std::string_view program, BeaconOptions options = {});

// The reporter installed last by InstallBeaconReporter, or null.
std::shared_ptr<BeaconReporter> InstalledBeaconReporter();

// The report URL of url ("<scheme, lower-case>://<host>[:<port>]/api/event", path, query and
// user information dropped), once a probe (POST, empty form body, 1 s) was answered 200.
// Fails with "getBeaconReportURL: must be http or https" (fatal, no traffic) for any other
// scheme, "getBeaconReportURL(<url>): <parser's text>" (fatal) for a URL that does not
// parse, and "getBeaconReportURL(<report URL>): <transport failure or status text>" (not
// fatal) when the probe fails.
std::pair<std::string, std::optional<ErrBeaconConfig>> getBeaconReportURL(
    std::string_view url, std::chrono::milliseconds timeout = kBeaconProbeTimeout);

}  // namespace nimbus
