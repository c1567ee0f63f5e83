// A report writer for tests: collects every text gavel writes (reports, log lines) so a test
// can assert on them. Safe for writes from many threads at once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"

namespace support {

class ReportCapture : public gavel::Writer {
 public:
  void Write(std::string_view text) override {
    const std::lock_guard lock(mu_);
    texts_.emplace_back(text);
  }
  // Each write, in order.
  std::vector<std::string> Texts() const {
    const std::lock_guard lock(mu_);
    return texts_;
  }
  // All writes joined.
  std::string Text() const {
    const std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& t : texts_) out += t;
    return out;
  }
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }
  void Clear() {
    const std::lock_guard lock(mu_);
    texts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace support
