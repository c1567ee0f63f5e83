// The task that installs the event reporter at service start and from then on routes the
// framework's reports of failures raised in API actions to the event service.
//
// The task tries InstallBeaconReporter, logs each failure ("InstallBeaconReporter: {{err}}")
// and tries again after a pause, whether or not the failure is marked fatal, until it
// succeeds; then it swaps the framework's panic logger (atomically: a report in flight goes
// whole to the old or the new one) for one that sends each report through the reporter's
// ServerError, with the message as title and the stack lines joined by line feeds as detail,
// and ends. Until then the framework's default logger stays in place.
//
// The task "beacon-install" is built stopped; whoever starts it owns it and stops it (the
// service's task list). Installed and Failures are safe to call from any thread. Stopping or
// destroying it ends a task that is still trying (a pause wakes at once); a swap already made
// stays.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "nimbus/beacon.h"
#include "platform/task/periodic.h"

namespace vantor {

// The pause between two installation attempts.
inline constexpr std::chrono::milliseconds kBeaconRetryPause = std::chrono::minutes(10);

// Test seam, read only by NewBeaconInstaller: the retry pause in milliseconds, so that an
// end-to-end test can see a refused probe tried again. Never set in production.
inline constexpr char kBeaconRetryTestSeam[] = "VANTOR_TEST_BEACON_RETRY_MS";

struct BeaconSettings {
  std::string url;
  std::string env;
  std::string host;
  std::string version;  // the version text of the running program
};

class BeaconInstaller {
 public:
  // The first attempt comes at the task's start.
  BeaconInstaller(BeaconSettings settings, std::chrono::milliseconds pause = kBeaconRetryPause,
                  nimbus::BeaconOptions options = {});

  void Start() { task_.Start(); }
  void Stop() { task_.Stop(); }
  // One attempt; answers the pause after a failure, PeriodicTask::kEnd after the swap.
  platform::PeriodicTask::Duration Attempt();

  // True once the panic logger has been swapped.
  bool Installed() const { return installed_.load(); }
  // Failed attempts so far.
  int Failures() const { return failures_.load(); }

 private:
  const BeaconSettings settings_;
  const std::chrono::milliseconds pause_;
  const nimbus::BeaconOptions options_;
  std::atomic<bool> installed_{false};
  std::atomic<int> failures_{0};
  platform::PeriodicTask task_;  // last: it ends before what it uses goes away
};

// The process's installer. The pause is kBeaconRetryPause unless the test seam holds a
// number of milliseconds.
std::unique_ptr<BeaconInstaller> NewBeaconInstaller(BeaconSettings settings);

}  // namespace vantor
