// Worker: a background thread that runs one body until it returns or is asked to stop, for
// the tasks that wait on a queue rather than on the time (a queue's one reader, a pool of
// look-up threads). Loops that wait on the time are `PeriodicTask`s.
//
// A worker is built stopped; `Start` runs the body on a thread of its own, named after the
// worker (the first 15 bytes) so that the threads of a running service can be listed by
// name. `Stop` (and the destructor) requests the stop and joins: the body must watch the
// stop token it is given (a Channel's `Receive(stop)` does). Whatever the body raises is
// reported with its call stack through gavel's report writer, and the thread ends.
//
// Thread-safety: Start and Stop are for the worker's owner (one thread at a time). Neither
// copyable nor movable (the thread holds the worker's address).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace platform {

class Worker {
 public:
  using Body = std::function<void(std::stop_token)>;

  Worker(std::string name, Body body);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the body on its own thread; a second call does nothing.
  void Start();
  // Asks the body to end and waits for it; nothing when it is not running.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  const Body body_;
  std::jthread thread_;  // last: ends before the members it reads
};

}  // namespace platform
