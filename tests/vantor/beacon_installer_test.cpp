#include "vantor/beacon_installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "nimbus/util.h"
#include "support/standin/standin.h"
#include "tiller/road.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class BeaconInstallerTest : public ::testing::Test {
 protected:
  // An installed panic logger would go on sending to a server that is destroyed with the fixture.
  void TearDown() override { tiller::WithPanicLogger(nullptr); }

  std::size_t Events() const {
    std::size_t n = 0;
    // Probes have an empty body and reports do not, which is how the two are told apart.
    for (const standin::Recorded& r : service.Requests()) n += r.body.empty() ? 0 : 1;
    return n;
  }

  standin::Server service;
};

TEST_F(BeaconInstallerTest, RetriesUntilTheProbeIsAnsweredThenReportsPanics) {
  std::atomic<int> probes{0};
  service.Route("POST", "/api/event", [&](const standin::Recorded& r) {
    // Probes 1 and 2 get 503 and the third gets 200. Reports have a body, so they never raise the
    // count.
    if (r.body.empty() && ++probes <= 2) return standin::Status(503);
    return standin::Status(200);
  });
  // The path and query of the configured URL are dropped: requests go to /api/event, not below /x.
  vantor::BeaconInstaller installer({service.BaseURL() + "/x?y=1", "prod", "h1", "V3"}, 7ms);
  EXPECT_EQ(installer.Attempt(), 7ms);
  EXPECT_EQ(installer.Attempt(), 7ms);
  EXPECT_FALSE(installer.Installed());
  EXPECT_EQ(installer.Attempt(), platform::PeriodicTask::kEnd);
  EXPECT_TRUE(installer.Installed());
  EXPECT_EQ(installer.Failures(), 2);
  EXPECT_EQ(probes.load(), 3);

  // The percent sign must arrive unchanged, so the message is not used as a format.
  tiller::LogPanic("boom: 100%d", {"(a.cpp:1) f", "(b.cpp:2) g"});
  ASSERT_TRUE(Eventually([&] { return Events() == 1; }));
  const standin::Recorded event = service.Requests().back();
  EXPECT_EQ(event.target, "/api/event");
  const standin::Values want{{"source", {"prod:h1:" + nimbus::ExeName() + " V3"}},
                             {"level", {"2"}},
                             {"type", {"server"}},
                             {"title", {"boom: 100%d"}},
                             {"detail", {"(a.cpp:1) f\n(b.cpp:2) g"}}};
  EXPECT_EQ(event.Form(), want);
}

TEST_F(BeaconInstallerTest, FatalFaultsAreRetriedAlikeAndStopEndsTheWait) {
  {
    vantor::BeaconInstaller installer({service.BaseURL(), "", "h1", "V3"}, 1ms);
    EXPECT_EQ(installer.Attempt(), 1ms);
    EXPECT_EQ(installer.Attempt(), 1ms);
    EXPECT_FALSE(installer.Installed());
  }
  // A refused probe and the full pause: the destructor does not wait the pause out.
  service.Route("POST", "/api/event", standin::Status(404));
  const auto start = std::chrono::steady_clock::now();
  {
    vantor::BeaconInstaller installer({service.BaseURL(), "prod", "h1", "V3"});
    installer.Start();
    // After one failure the installer is in its long pause, so leaving the block destroys it
    // there.
    ASSERT_TRUE(Eventually([&] { return installer.Failures() == 1; }));
  }
  // A destructor that sat the pause out would take at least kBeaconRetryPause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vantor::kBeaconRetryPause);
  // Nothing was installed: a report now takes the default road, not the event service.
  tiller::LogPanic("not for the service", {});
  EXPECT_EQ(Events(), 0u);
}

}  // namespace
