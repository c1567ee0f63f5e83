// Names inside the store, the attachment download and the store janitor's ages.
#include "ferry/download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "ferry/files.h"
#include "platform/http/recorder.h"

namespace ferry {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

// Checks how names from requests are kept inside a store directory, how a stored file goes out as
// an attachment, and how old entries are swept away. Path resolution and the header value are
// tested as plain functions on strings. The handler is then called directly with a built request,
// and its recorded reply is inspected. The sweep tests give files a chosen age relative to a
// made-up present and pass that same present to the code, so no test has to wait.
TEST(ResolveInStoreTest, KeepsNamesInsideTheStore) {
  struct Case {
    std::string store, name;
    std::optional<std::string> want;
  };
  // The escape cases turn on depth: in sub/../../x the first .. returns to the store and the
  // second leaves it. ../sx/y and store2 lead to siblings whose paths begin with the store's own
  // text, so a bare prefix comparison would accept them. ..data is an ordinary name despite its
  // dots. The NUL case passes a length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"/s", "a.bin", "/s/a.bin"},
      {"/s/", "sub//./a.bin", "/s/sub/a.bin"},
      {"/s", "", "/s"},
      {"/s", "/etc/passwd", "/s/etc/passwd"},
      {"/s", "..data", "/s/..data"},
      {"/s", "sub/../a", "/s/a"},
      {"/s", "../x", std::nullopt},
      {"/s", "sub/../../x", std::nullopt},
      {"/s", "../sx/y", std::nullopt},
      {"/s", std::string("a\0b", 3), std::nullopt},
      {"store", "a", "store/a"},
      {"store", "../a", std::nullopt},
      {"./store", "x/../../store2/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store + " " + c.name);
    EXPECT_EQ(ResolveInStore(c.store, c.name), c.want);
  }
}

TEST(AttachmentDispositionTest, LastElementWithoutHeaderBreakers) {
  EXPECT_EQ(AttachmentDisposition("sub/a.bin"), "attachment; filename=a.bin");
  EXPECT_EQ(AttachmentDisposition("a b;c.bin"), "attachment; filename=a b;c.bin");
  // The CR, LF and quote are dropped while the text around them stays, so Set-Cookie remains part
  // of the file name and cannot start a header line.
  EXPECT_EQ(AttachmentDisposition("x/a\r\nSet-Cookie: s=1\".bin"),
            "attachment; filename=aSet-Cookie: s=1.bin");
}

class AttachmentTest : public ::testing::Test {
 protected:
  // The secret sits beside the store and really exists, so a 404 for a name leading there means it
  // was refused, not that nothing was found.
  void SetUp() override {
    store_ = dir_.path() + "/store";
    fs::create_directories(store_ + "/sub");
    test::Write(store_ + "/sub/a.bin", "payload");
    test::Write(dir_.path() + "/secret", "s");
  }
  platform::http::Recorder Get(const std::string& target) {
    platform::http::Recorder w;
    platform::http::Request r = platform::http::NewRequest("GET", target);
    AttachmentHandler(store_)(w, r);
    return w;
  }
  test::TempDir dir_;
  std::string store_;
};

TEST_F(AttachmentTest, SendsTheFileAsAnAttachment) {
  const auto w = Get("/fdl/sub/a.bin");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "payload");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.SentHeaders().Get("Content-Disposition"), "attachment; filename=a.bin");
}

TEST_F(AttachmentTest, MissingOutsideAndDirectoryNames) {
  // %2e is an encoded dot, so the last two targets point at the secret next to the store. They
  // must get the same reply as a name that does not exist.
  for (const char* target : {"/fdl/none", "/fdl/%2e%2e/secret", "/fdl/sub/%2e%2e/%2e%2e/secret"}) {
    SCOPED_TRACE(target);
    const auto w = Get(target);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "file not found\n");
  }
  // The store and its directories are no files to download.
  for (const char* target : {"/fdl/sub", "/fdl/sub/", "/fdl/", "/fdl/."}) {
    SCOPED_TRACE(target);
    const auto w = Get(target);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "file not found\n");
    EXPECT_EQ(w.SentHeaders().Get("Content-Disposition"), "");
  }
}

// Sets access and modification time to now - age, split into whole seconds and remaining
// nanoseconds. AT_SYMLINK_NOFOLLOW ages a link itself; without it, ageing the link would change
// its target. now - age must not fall before 1970, as the remainder would turn negative. A failed
// ASSERT leaves only this helper, and the calling test runs on.
void SetAge(const std::string& path, Clock::time_point now, Clock::duration age) {
  const auto t =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.count() / 1000000000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(t.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StoreJanitorTest, RemovesTopLevelFilesADayOld) {
  test::TempDir dir;
  const std::string s = dir.path();
  const auto now = Clock::now() + hours(1000);  // far from the real time: only the clock counts
  fs::create_directories(s + "/old-dir");
  for (const char* f : {"fresh", "day", "old", "old-dir/inner"}) test::Write(s + "/" + f, "");
  fs::create_symlink(s + "/old-dir", s + "/link");
  // Ages are set once all entries exist, because creating a file inside old-dir would renew that
  // directory's modification time.
  SetAge(s + "/fresh", now, hours(23));
  SetAge(s + "/day", now, hours(24));
  SetAge(s + "/old", now, hours(25));
  SetAge(s + "/link", now, hours(48));
  SetAge(s + "/old-dir/inner", now, hours(48));
  SetAge(s + "/old-dir", now, hours(48));
  // The three are day, old and link: exactly 24 hours already counts as old, 23 does not. The link
  // goes without its target, and old-dir stays with its inner file although both are 48 hours old.
  EXPECT_EQ(SweepStore(s, now), 3);
  EXPECT_EQ(test::Entries(s), (std::vector<std::string>{"fresh", "old-dir"}));
  EXPECT_EQ(test::Entries(s + "/old-dir"), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(SweepStore(s + "/missing", now), 0);
}

// The task passes at its start and then hourly, on its clock.
TEST(StoreJanitorTest, TaskPassesOnItsClock) {
  test::TempDir dir;
  const auto now = Clock::now() + hours(1000);
  test::Write(dir.path() + "/old", "");
  SetAge(dir.path() + "/old", now, hours(30));
  // On this clock the file is 30 hours old; by real time its date lies about 970 hours ahead, so a
  // pass that read the system clock would keep it.
  platform::TestClock clock(now);
  const std::unique_ptr<platform::PeriodicTask> janitor = NewStoreJanitor(dir.path(), clock);
  EXPECT_EQ(janitor->name(), "upload-janitor");
  EXPECT_EQ(janitor->RunPass(), hours(1));
  EXPECT_THAT(test::Entries(dir.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ferry
