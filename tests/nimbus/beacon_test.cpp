#include "nimbus/beacon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nimbus/util.h"
#include "support/capture.h"
#include "support/standin/standin.h"

namespace {

using namespace std::chrono_literals;

class Beacon : public ::testing::Test {
 protected:
  void SetUp() override { gavel::SetLogWriter(capture); }
  // The writer is set through a free function and would outlast this fixture, so later tests would
  // log into an old capture if it were not put back.
  void TearDown() override { gavel::SetLogWriter(gavel::Stderr()); }

  std::string EventURL() const { return service.BaseURL() + "/api/event"; }

  std::shared_ptr<support::ReportCapture> capture = std::make_shared<support::ReportCapture>();
  standin::Server service;
};

TEST_F(Beacon, ConfigurationFaultsAreFatalAndSendNothing) {
  // The route would accept a post, so the zero request count at the end shows that the checks stop
  // before sending anything.
  service.Route("POST", "/api/event", standin::Status(200));
  const std::string good = service.BaseURL();
  const struct {
    const char* url;
    const char* env;
    const char* host;
    std::string mesg;
  } cases[] = {
      {"", "", "", "BeaconReportConfig.Env为空"},
      {good.c_str(), "", "h", "BeaconReportConfig.Env为空"},
      {good.c_str(), "prod", "", "BeaconReportConfig.Host为空"},
      {"", "prod", "h", "getBeaconReportURL: must be http or https"},
      {"ftp://127.0.0.1/x", "prod", "h", "getBeaconReportURL: must be http or https"},
      {"127.0.0.1:80", "prod", "h", "getBeaconReportURL: must be http or https"},
      {" http://127.0.0.1", "prod", "h", "getBeaconReportURL: must be http or https"},
  };
  for (const auto& c : cases) {
    auto [reporter, err] = nimbus::InstallBeaconReporter(c.url, c.env, c.host, "V1");
    EXPECT_EQ(reporter, nullptr) << c.url;
    ASSERT_TRUE(err.has_value()) << c.url;
    EXPECT_EQ(err->Error(), c.mesg) << c.url;
    EXPECT_TRUE(err->fatal) << c.url;
  }
  // The scheme is valid here, so this gets past the scheme check and fails on the unclosed
  // bracket. The parser's own wording is left open: the test wants the prefix and at least one
  // character after it.
  auto [reporter, err] = nimbus::InstallBeaconReporter("http://[::1/x", "prod", "h", "V1");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->mesg.starts_with("getBeaconReportURL(http://[::1/x): ")) << err->mesg;
  EXPECT_GT(err->mesg.size(), std::string("getBeaconReportURL(http://[::1/x): ").size());
  EXPECT_TRUE(err->fatal);
  EXPECT_EQ(service.RequestCount(), 0u);
}

TEST_F(Beacon, ProbeGoesToSchemeAndHostOnly) {
  service.Route("POST", "/api/event", standin::Status(200));
  const std::string hostPort = "127.0.0.1:" + std::to_string(service.Port());
  // The scheme is in mixed case, and the URL carries credentials, a path, a query and a fragment.
  // What remains is the lowercased scheme with host and port, followed by the fixed event path.
  auto [reporter, err] = nimbus::InstallBeaconReporter(
      "HtTp://user:pw@" + hostPort + "/collect/here?x=1#frag", "prod", "h1", "V7.1");
  ASSERT_FALSE(err.has_value()) << err->mesg;
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->Url(), "http://" + hostPort + "/api/event");
  EXPECT_EQ(reporter->Src(), "prod:h1:" + nimbus::ExeName() + " V7.1");
  EXPECT_EQ(nimbus::InstalledBeaconReporter(), reporter);

  const std::vector<standin::Recorded> probes = service.Requests();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "POST");
  EXPECT_EQ(probes[0].target, "/api/event");
  EXPECT_EQ(probes[0].body, "");
  EXPECT_EQ(probes[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Beacon, RefusedOrUnreachableProbeIsNotFatal) {
  service.Route("POST", "/api/event", standin::Status(404));
  // The given path /p is replaced, so the message names the event URL and not the URL passed in.
  auto [none, refused] = nimbus::NewBeaconReporter(service.BaseURL() + "/p", "e", "h", "x 1");
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->mesg, "getBeaconReportURL(" + EventURL() + "): 404 Not Found");
  EXPECT_FALSE(refused->fatal);

  // Nothing listens on this port. The connection error's text can differ between systems, so just
  // the prefix is compared.
  const standin::ClosedPort closed;
  auto [url, down] = nimbus::getBeaconReportURL(closed.BaseURL());
  EXPECT_EQ(url, "");
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->mesg.starts_with("getBeaconReportURL(" + closed.BaseURL() + "/api/event): "))
      << down->mesg;
  EXPECT_FALSE(down->fatal);

  // The answer takes 5 s against a limit of 50 ms, so the deadline ends the probe. Like a refusal,
  // this is reported as not fatal.
  service.Route("POST", "/api/event", standin::Slow(standin::Status(200), 5s));
  auto [late, slow] = nimbus::getBeaconReportURL(service.BaseURL(), 50ms);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->mesg.ends_with("deadline exceeded")) << slow->mesg;
  EXPECT_FALSE(slow->fatal);
}

TEST_F(Beacon, ServerErrorPostsTheEventForm) {
  service.Route("POST", "/api/event", standin::Status(500));  // the status is not looked at
  {
    nimbus::BeaconReporter reporter(EventURL(), "prod:h1:vantor V1");
    // The percent sign, ampersand, spaces and newline would be damaged by printf-style formatting
    // or by missing form escaping.
    EXPECT_TRUE(reporter.ServerError("boom 100%s & more", "(a.cpp:1) f\n(b.cpp:2) g"));
  }  // the reporter posts its backlog before it goes
  const std::vector<standin::Recorded> got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/event");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const standin::Values want{{"source", {"prod:h1:vantor V1"}},
                             {"level", {"2"}},
                             {"type", {"server"}},
                             {"title", {"boom 100%s & more"}},
                             {"detail", {"(a.cpp:1) f\n(b.cpp:2) g"}}};
  // The whole decoded form is compared, so an extra field fails the test just as a missing one
  // does.
  EXPECT_EQ(got[0].Form(), want);
  EXPECT_EQ(capture->Text(), "");
}

// One sender held by the event service, one event waiting: the next one is dropped and
// logged, and no further thread is taken.
TEST_F(Beacon, FullBacklogDropsAndLogs) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  service.Route("POST", "/api/event", [&](const standin::Recorded&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Once set, the flag stays true, so the second event passes through here without another
    // signal.
    cv.wait(lock, [&] { return release; });
    return standin::Status(200);
  });
  const auto releaseAll = [&] {
    const std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  {
    nimbus::BeaconReporter reporter(EventURL(), "s", {.senders = 1, .backlog = 1});
    // Declared after the reporter: a failed assertion releases the held sender before the
    // reporter waits for it.
    const std::unique_ptr<void, std::function<void(void*)>> guard(&mu,
                                                                  [&](void*) { releaseAll(); });
    EXPECT_TRUE(reporter.Emit("1", "t", "first", ""));
    {
      std::unique_lock lock(mu);
      // The arrival proves that the sender has taken the first event out of the backlog. Without
      // this wait the second event could find the one slot still occupied and be dropped in place
      // of the third.
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return arrived == 1; }));
    }
    EXPECT_TRUE(reporter.Emit("1", "t", "second", ""));
    EXPECT_FALSE(reporter.ServerError("third", "lost"));
    EXPECT_TRUE(capture->Contains("BeaconReporter: event dropped, every sender busy: third\n"))
        << capture->Text();
  }
  std::vector<std::string> titles;
  for (const standin::Recorded& r : service.Requests()) titles.push_back(r.Form()["title"][0]);
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Beacon, TimedOutPostIsLoggedOnceAndLost) {
  service.Route("POST", "/api/event", standin::Slow(standin::Status(200), 5s));
  {
    nimbus::BeaconReporter reporter(EventURL(), "s", {.timeout = 50ms});
    EXPECT_TRUE(reporter.ServerError("slow", ""));
  }
  const std::string text = capture->Text();
  // The same text is searched for again from one character past the first hit, which is how a
  // repeated report would be found.
  const std::string want = "POST \"" + EventURL() + "\": deadline exceeded\n";
  ASSERT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find(want, text.find(want) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("- ("), std::string::npos) << text;  // with the call stack
  // Never sent again (a loaded machine may time out before the stand-in saw the request).
  EXPECT_LE(service.RequestCount(), 1u);
}

}  // namespace
