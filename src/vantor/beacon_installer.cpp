/*
 * Runs the installation as a periodic task whose body, Attempt, steers its own schedule: the
 * duration it returns is either the next wait or the end of the task. The object carries only the
 * settings and two atomics that other threads may read.
 */
#include "vantor/beacon_installer.h"

#include <memory>
#include <utility>
#include <vector>

#include "osprey/log.h"
#include "platform/task/seam.h"
#include "tiller/road.h"

namespace vantor {
namespace {

// The line feed goes before a line, so the text ends without one: "a" and "b" give "a\nb".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

BeaconInstaller::BeaconInstaller(BeaconSettings settings, std::chrono::milliseconds pause,
                                 nimbus::BeaconOptions options)
    : settings_(std::move(settings)),
      pause_(pause),
      options_(options),
      task_("beacon-install", std::chrono::milliseconds(0), pause, [this] { return Attempt(); }) {}

platform::PeriodicTask::Duration BeaconInstaller::Attempt() {
  auto [reporter, err] = nimbus::InstallBeaconReporter(settings_.url, settings_.env, settings_.host,
                                                       settings_.version, options_);
  if (reporter) {
    // The logger captures its own copy of reporter and nothing of this object, so it does not
    // depend on the installer's lifetime.
    tiller::WithPanicLogger(
        [reporter = reporter](const std::string& message, const std::vector<std::string>& lines) {
          reporter->ServerError(message, JoinLines(lines));
        });
    // Set after the swap, so a true Installed means the new logger is in place.
    installed_.store(true);
    return platform::PeriodicTask::kEnd;
  }
  osprey::Log("InstallBeaconReporter: {{err}}", "err", err->mesg);
  ++failures_;
  return pause_;
}

std::unique_ptr<BeaconInstaller> NewBeaconInstaller(BeaconSettings settings) {
  return std::make_unique<BeaconInstaller>(
      std::move(settings), platform::SeamWait(kBeaconRetryTestSeam, kBeaconRetryPause));
}

}  // namespace vantor
