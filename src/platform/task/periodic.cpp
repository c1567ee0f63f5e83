/*
 * Repeats a pass on one thread: Loop alternates a sleep that a stop request cuts short with
 * RunPass, whose result is the length of the next sleep.
 */
#include "platform/task/periodic.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "gavel/gavel.h"

namespace platform {
namespace {

// Sleeps for d; false when a stop was asked for (before or during the sleep).
bool SleepFor(const std::stop_token& stop, PeriodicTask::Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: the stop token alone wakes it early, and the constant false predicate
  // sends a spurious wake-up back to sleep.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

PeriodicTask::PeriodicTask(std::string name, Duration first_wait, Duration failure_wait, Pass pass)
    : name_(std::move(name)),
      first_wait_(first_wait),
      failure_wait_(failure_wait),
      pass_(std::move(pass)) {}

PeriodicTask::PeriodicTask(std::string name, Duration first_wait, Every every,
                           std::function<void()> pass)
    : PeriodicTask(std::move(name), first_wait, every.period,
                   [pass = std::move(pass), period = every.period] {
                     pass();
                     return period;
                   }) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  // Still joinable after a pass has ended the loop, so a restart needs Stop first.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

PeriodicTask::Duration PeriodicTask::RunPass() {
  // Stays the failure wait when pass_ raises before the assignment.
  Duration next = failure_wait_;
  gavel::Catch([&] { next = pass_(); });
  return next;
}

void PeriodicTask::Loop(const std::stop_token& stop) {
  NameThisThread(name_);
  // A negative first_wait_ ends the loop before any pass.
  for (Duration wait = first_wait_; wait >= Duration::zero(); wait = RunPass()) {
    if (!SleepFor(stop, wait)) return;
  }
}

}  // namespace platform
