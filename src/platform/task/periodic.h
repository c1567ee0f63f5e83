// PeriodicTask: the one shape of the system's background loops, "first wait, then pass, then
// wait", with waits that end at once on a stop request and passes that are guarded (a
// failure is reported with its call stack through gavel's report writer, and the loop goes
// on after the failure wait).
//
// A task is built stopped; `Start` runs it on a thread of its own, named after the task so
// that the threads of a running service can be listed by name. `Stop` (and the destructor)
// asks the thread to end and joins it: a wait in progress ends at once, a pass in progress is
// finished first. Tests never start the thread: they call `RunPass` on their own thread,
// with the pass's clock under their control.
//
// Thread-safety: Start, Stop and RunPass are for the task's owner (one thread at a time); a
// pass runs on one thread at a time as long as the owner does not call RunPass on a started
// task. Neither copyable nor movable (the thread holds the task's address).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/task/thread_name.h"

namespace platform {

class PeriodicTask {
 public:
  using Duration = std::chrono::milliseconds;
  // A pass returning kEnd (or any negative wait) ends the task: its work is done for good.
  static constexpr Duration kEnd{-1};
  // One pass; returns the wait before the next pass, or kEnd.
  using Pass = std::function<Duration()>;
  // The fixed schedule: the same wait after every pass, failed or not.
  struct Every {
    Duration period;
  };

  // Passes return their own next wait; a failed pass is followed by failure_wait.
  PeriodicTask(std::string name, Duration first_wait, Duration failure_wait, Pass pass);
  // A pass every period.
  PeriodicTask(std::string name, Duration first_wait, Every every, std::function<void()> pass);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the loop on its own thread; a second call does nothing.
  void Start();
  // Asks the loop to end and waits for it; nothing when it is not running.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // Runs one guarded pass on the calling thread. Returns the wait the loop would take next:
  // the pass's answer, or failure_wait when it raised (the failure is reported).
  Duration RunPass();

  // Set once Stop was asked for; a long pass may read it to end early.
  bool StopRequested() const { return thread_.get_stop_token().stop_requested(); }
  const std::string& name() const { return name_; }

 private:
  void Loop(const std::stop_token& stop);

  const std::string name_;
  const Duration first_wait_;
  const Duration failure_wait_;
  const Pass pass_;
  std::jthread thread_;  // last: ends before the members it reads
};

}  // namespace platform
