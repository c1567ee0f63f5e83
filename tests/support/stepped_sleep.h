// A background task's sleep that a test steps through: the first sleep tells the test and
// lasts until Wake(); the second tells the test and lasts until the task is stopped.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <semaphore>
#include <stop_token>

namespace support {

class SteppedSleep {
 public:
  // The sleep to hand to the task; true to go on, false once stopped.
  std::function<bool(const std::stop_token&)> Sleep() {
    return [this](const std::stop_token& stop) {
      if (++sleeps_ == 1) {
        asleep_.set_value();
        wake_.acquire();
        return true;
      }
      second_.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    };
  }
  void WaitFirst() { asleep_.get_future().wait(); }
  void Wake() { wake_.release(); }
  void WaitSecond() { second_.get_future().wait(); }
  // Sleeps begun; read it after the task stopped.
  int Count() const { return sleeps_; }

 private:
  std::promise<void> asleep_;
  std::binary_semaphore wake_{0};
  std::promise<void> second_;
  int sleeps_ = 0;
};

}  // namespace support
