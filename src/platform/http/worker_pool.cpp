/*
 * Runs queued tasks on a set of threads that grows and shrinks with the load. Submit queues a task
 * and then wakes an idle thread or starts a new one; each thread stays in Loop, taking tasks from
 * the front of the queue and running them with the mutex released. A thread cannot join itself, so
 * on leaving Loop it moves its handle to finished_, and a later Submit or Shutdown joins it.
 */
#include "platform/http/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace platform::http {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_time)
    : min_threads_(min_threads),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      idle_time_(idle_time) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::JoinFinishedLocked(std::vector<std::thread>* out) {
  for (auto& t : finished_) out->push_back(std::move(t));
  finished_.clear();
}

bool WorkerPool::Submit(std::shared_ptr<Task> task) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    JoinFinishedLocked(&to_join);
    // The new task is already queued, and a notified thread counts as idle until it wakes. With
    // one idle thread and two queued tasks 1 >= 2 fails, so another thread is started.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (alive_ < max_threads_) {
      // Counted here under the lock, so that Shutdown also waits for a thread that has not reached
      // Loop yet.
      ++alive_;
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }
  // A thread that ended is joined outside the lock; it has already left Loop.
  for (auto& t : to_join) t.join();
  return true;
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke =
          cv_.wait_for(lock, idle_time_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && alive_ > min_threads_) break;
      continue;
    }
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    lock.unlock();
    try {
      task->Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: worker task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: worker task failed\n");
    }
    // Released before locking again, so that a task's destructor does not run under the mutex.
    task.reset();
    lock.lock();
    --active_;
  }
  // Hand this thread's handle over for joining.
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(threads_.begin(), threads_.end(),
                         [&](const std::thread& t) { return t.get_id() == self; });
  if (it != threads_.end()) {
    finished_.push_back(std::move(*it));
    threads_.erase(it);
  }
  // Lowered only after the handle is in finished_: when Shutdown sees zero, it finds there every
  // handle it must join.
  --alive_;
  done_cv_.notify_all();
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{alive_, active_, queue_.size()};
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return alive_ == 0; });
    JoinFinishedLocked(&to_join);
  }
  for (auto& t : to_join) t.join();
}

}  // namespace platform::http
