// Shared test scaffolding for osprey: a fixed local zone (UTC+8), a settable clock and a
// handler that keeps the texts of the records it receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "osprey/log.h"

namespace osprey_test {

using namespace std::chrono;

// 2024-03-05 14:07:09.123456789 at +0800.
inline const osprey::Time kT0 = time_point_cast<osprey::Time::duration>(
    sys_days{2024y / March / 5} + 6h + 7min + 9s + 123456789ns);
inline constexpr const char* kHead = "- 20240305_140709.123+0800: ";

// The clock of the records; fixtures set it to kT0.
inline platform::TestClock g_clock(kT0);

// Whether text holds a stack line of the test's own code in function: with debug information
// the line names file, without it the test program and line 0.
inline bool HasOwnFrame(const std::string& text, const std::string& file,
                        const std::string& function) {
  for (std::size_t at = text.find("- ("); at != std::string::npos; at = text.find("- (", at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.find(function) == std::string::npos) continue;
    if (line.find(file + ":") != std::string::npos || line.find(":0) ") != std::string::npos)
      return true;
  }
  return false;
}

inline void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class Capture : public osprey::Handler {
 public:
  void Emit(osprey::LogItem& item) override {
    std::lock_guard lock(mu_);
    texts_.push_back(item.Text());
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

// Zone, clock and settings in a known state; records go to a Capture handler.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZone("CST-8");
    g_clock.Set(kT0);
    osprey::SetClock(&g_clock);
    osprey::Debug(false);
    osprey::Trace(0);
    capture_ = std::make_shared<Capture>();
    osprey::Setup(capture_);
  }
  void TearDown() override {
    osprey::Setup(nullptr);
    osprey::SetClock(nullptr);
    osprey::Debug(false);
    osprey::Trace(0);
  }
  // The one record written since SetUp (fails the test when there is not exactly one).
  std::string Only() {
    const auto texts = capture_->Texts();
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? "" : texts.back();
  }

  std::shared_ptr<Capture> capture_;
};

}  // namespace osprey_test
