// A log handler for tests: keeps the text of every record it receives, so a test can assert on
// them. Safe for records from many threads at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "osprey/log.h"

namespace support {

class LogCapture : public osprey::Handler {
 public:
  void Emit(osprey::LogItem& item) override {
    const std::lock_guard lock(mu_);
    texts_.push_back(item.Text());
  }
  // All records' texts joined.
  std::string Text() const {
    const std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& t : texts_) out += t;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace support
