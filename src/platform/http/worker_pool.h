// Elastic pool of threads that run blocking tasks (one HTTP request each). The pool starts a
// thread whenever a task arrives and no thread is idle, up to max_threads; beyond that tasks
// wait in FIFO order. A thread idle for idle_time ends unless only min_threads are left.
// Submit, Stats and Shutdown are safe from any thread. Tasks must not throw (an escaping
// exception is caught and written to standard error).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http {

class WorkerPool {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };

  struct Stats {
    std::size_t threads = 0;  // threads alive
    std::size_t active = 0;   // threads running a task
    std::size_t queued = 0;   // tasks waiting for a thread
  };

  WorkerPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_time);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false (task dropped) once Shutdown has begun.
  bool Submit(std::shared_ptr<Task> task);
  Stats GetStats() const;
  // Runs the queued tasks, then ends and joins every thread. Idempotent.
  void Shutdown();

 private:
  void Loop();
  void JoinFinishedLocked(std::vector<std::thread>* out);

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::vector<std::thread> threads_;   // live threads (by slot)
  std::vector<std::thread> finished_;  // threads that ended, to be joined
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t active_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http
