// TaskList: the background tasks of a service, in the order they were started, owned or
// borrowed, and stopped together in the reverse order.
//
// A task is anything with `void Start()` and `void Stop()` whose Stop ends every thread the
// task runs and may be called again (a `PeriodicTask`, a `Worker`, an object that holds
// several). `Start(std::unique_ptr<T>)` starts the task and owns it; `Start(T&)` starts a task
// that its owner keeps (a store that lives for the process and hands its tasks out), which
// must outlive the list or be stopped by it. Both return the task.
//
// `Stop` (and the destructor) stops the tasks last-started first, so that a task never
// outlives one that it feeds or reads; a stopped list can be filled again.
//
// Thread-safety: for the list's owner only (one thread at a time).
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace platform {

class TaskList {
 public:
  TaskList() = default;
  ~TaskList() { Stop(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  template <typename T>
  T& Start(std::unique_ptr<T> task) {
    T& started = *task;
    entries_.push_back(std::make_unique<Owned<T>>(std::move(task)));
    started.Start();
    return started;
  }

  template <typename T>
  T& Start(T& task) {
    entries_.push_back(std::make_unique<Borrowed<T>>(task));
    task.Start();
    return task;
  }

  void Stop() {
    while (!entries_.empty()) {
      entries_.back()->Stop();
      entries_.pop_back();
    }
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    virtual ~Entry() = default;
    virtual void Stop() = 0;
  };
  template <typename T>
  struct Owned final : Entry {
    explicit Owned(std::unique_ptr<T> t) : task(std::move(t)) {}
    void Stop() override { task->Stop(); }
    std::unique_ptr<T> task;
  };
  template <typename T>
  struct Borrowed final : Entry {
    explicit Borrowed(T& t) : task(t) {}
    void Stop() override { task.Stop(); }
    T& task;
  };

  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace platform
