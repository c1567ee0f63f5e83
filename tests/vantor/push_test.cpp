#include "vantor/push.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "osprey/log.h"
#include "support/log_capture.h"
#include "support/standin/standin.h"
#include "tiller/reply.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Creates missing parent folders, so tests can name paths such as err/42.json directly. The
// temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller reads, moves or touches it.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Sets the modification time of p to t.
void Touch(const fs::path& p, platform::Clock::TimePoint t) {
  // Splits the time into whole seconds and the rest: 1'500'000'000 ns becomes 1 s and 500'000'000
  // ns. Times before the epoch would give a negative remainder, which utimensat does not accept.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                             {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
  // A fatal assertion returns from this helper only, so the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}
platform::Clock::TimePoint Modified(const fs::path& p) {
  // Zeroed, so that a failed stat yields the epoch rather than garbage. EXPECT is used below
  // because the ASSERT macros need a function that returns void.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return platform::Clock::TimePoint(
      std::chrono::duration_cast<platform::Clock::TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}
// The file names of dir, sorted; "<name>/" for a folder.
std::vector<std::string> Listing(const fs::path& dir) {
  // Directory iteration has no specified order; the ordered set makes the result comparable with a
  // fixed list.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  return {names.begin(), names.end()};
}

// Builds a package of one network and one device. QueuePush takes the file name from the network's
// name, so the default "B:42" gives "42.json". The title holds "<", "&" and ">" so that the
// escaping of the JSON writer shows in the stored text.
pushData Data(const std::string& target, const std::string& network = "B:42") {
  pushData d;
  d.Target = target;
  d.Owner = 13900000001ULL;
  network::network n;
  n.Name = network;
  n.Title = "<home & shop>";
  d.Data.Networks.push_back(n);
  device dev;
  dev.Macaddr = "m-1";
  dev.Network = network;
  d.Data.Devices.push_back(dev);
  return d;
}

class PushQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so it needs a writable string and not a path's
    // constant text.
    std::string tmpl = (fs::temp_directory_path() / "vantor-push-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(PushQueueTest, QueuedFileAppearsWholeOnlyAfterTheCommit) {
  const pushData data = Data("http://peer:1");
  // The last argument is the commit step. Looking at the folder from inside it pins the order: the
  // content is already complete, but the final name does not exist until the callback has
  // returned.
  const fs::path file = QueuePush(dir_, data, {}, [&] {
    // While the networks leave, the file is complete under its ".wip" name only.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"42.json.wip"}));
    EXPECT_EQ(ReadFileText(dir_ / "42.json.wip"),
              platform::WriteJson(data.ToJson(), platform::kReplyStyle));
  });
  EXPECT_EQ(file, dir_ / "42.json");
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"42.json"}));
  EXPECT_EQ(ReadFileText(file),
            "{\n"
            "    \"target\": \"http://peer:1\",\n"
            "    \"data\": {\n"
            "        \"networks\": [\n"
            "            {\n"
            "                \"props\": {},\n"
            "                \"name\": \"B:42\",\n"
            "                \"title\": \"\\u003chome \\u0026 shop\\u003e\",\n"
            "                \"country\": \"\",\n"
            "                \"province\": \"\",\n"
            "                \"city\": \"\",\n"
            "                \"district\": \"\",\n"
            "                \"owner\": 0,\n"
            "                \"created\": 0,\n"
            "                \"updated\": 0\n"
            "            }\n"
            "        ],\n"
            "        \"devices\": [\n"
            "            {\n"
            "                \"type\": \"\",\n"
            "                \"macaddr\": \"m-1\",\n"
            "                \"ipaddr\": \"\",\n"
            "                \"network\": \"B:42\",\n"
            "                \"node_no\": 0,\n"
            "                \"extern\": 0,\n"
            "                \"created\": 0,\n"
            "                \"updated\": 0\n"
            "            }\n"
            "        ]\n"
            "    },\n"
            "    \"owner\": 13900000001\n"
            "}\n");
  pushData back;
  // FromJson returns a value that tests false on success, hence ASSERT_FALSE. The round trip is
  // then compared as compact JSON text.
  ASSERT_FALSE(back.FromJson(platform::ParseJson(ReadFileText(file))));
  EXPECT_EQ(platform::WriteJson(back.ToJson()), platform::WriteJson(data.ToJson()));
}

TEST_F(PushQueueTest, FailedCommitLeavesTheWipFile) {
  // The commit's exception reaches the caller unchanged and the rename is skipped. The leftover
  // keeps its ".wip" name, which a pass leaves alone, so networks that were not deleted are not
  // sent either.
  EXPECT_THROW(
      QueuePush(dir_, Data("http://peer:1"), {}, [] { throw std::runtime_error("delete failed"); }),
      std::runtime_error);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"42.json.wip"}));
  // What follows "B:" becomes a file name, so an empty rest, ".." and a rest with a slash are
  // refused: they would name no file, the parent folder or a path below another folder.
  for (const char* name : {"B:", "B:..", "B:a/b"}) {
    EXPECT_THROW(QueuePush(dir_, Data("http://peer:1", name), {}, [] {}), gavel::Failure) << name;
  }
  // A package without networks has nothing to take a file name from.
  EXPECT_THROW(QueuePush(dir_, pushData{}, {}, [] {}), gavel::Failure);
}

TEST_F(PushQueueTest, TakenNamesAreNeverReplaced) {
  // A name counts as taken in either form: "42" by its finished file and "42-1" by its ".wip"
  // file, so the new package becomes "42-2.json".
  Put(dir_ / "42.json", "queued");
  Put(dir_ / "42-1.json.wip", "being written");
  EXPECT_EQ(QueuePush(dir_, Data("http://peer:1"), {}, [] {}), dir_ / "42-2.json");
  EXPECT_EQ(ReadFileText(dir_ / "42.json"), "queued");
  EXPECT_EQ(ReadFileText(dir_ / "42-1.json.wip"), "being written");

  Put(dir_ / "err" / "42.json", "failed before");
  Put(dir_ / "notes", "n");
  Put(dir_ / "err" / "notes", "n0");
  const platform::Clock::TimePoint written = platform::Clock::TimePoint(std::chrono::hours(1000));
  Touch(dir_ / "42.json", written);
  // The counter goes before the extension, so "42.json" becomes "42-1.json", while "notes", which
  // has none, becomes "notes-1". The target folder is created when missing, as "done" is below.
  EXPECT_EQ(MoveNoReplace(dir_ / "42.json", dir_ / "err"), dir_ / "err" / "42-1.json");
  EXPECT_EQ(MoveNoReplace(dir_ / "notes", dir_ / "err"), dir_ / "err" / "notes-1");
  EXPECT_EQ(MoveNoReplace(dir_ / "42-2.json", dir_ / "done"), dir_ / "done" / "42-2.json");
  EXPECT_EQ(ReadFileText(dir_ / "err" / "42.json"), "failed before");
  EXPECT_EQ(ReadFileText(dir_ / "err" / "42-1.json"), "queued");
  // The move keeps the modification time that was set before it.
  EXPECT_EQ(Modified(dir_ / "err" / "42-1.json"), written);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"42-1.json.wip", "done/", "err/"}));
}

// Nothing is queued, so nothing leaves, that the target's import refuses: the refusal names
// where, before the file is written or the networks are deleted. The pusher reads its own
// files whole.
TEST_F(PushQueueTest, PackagesTheTargetRefusesAreNeverQueued) {
  pushData wide = Data("http://peer:1");
  // The numbers 100 to 356 make 257 keys, one too many. With three digits throughout, text order
  // equals numeric order, so the key beyond the limit is "k356".
  for (int i = 100; i < 357; ++i) wide.Data.Networks[0].Props.Set("k" + std::to_string(i), "v");
  pushData longer = Data("http://peer:1");
  shared::Node node;
  node.Network = "B:42";
  node.Serial = "SN-1";
  // One byte over the limit of 8192.
  node.Props.prop().Set("remark", std::string(8193, 'r'));
  longer.Data.Nodes.push_back(node);
  // Within the bounds of every set, past the target's bound of form bodies once escaped.
  pushData large = Data("http://peer:1");
  // Form encoding turns "%" into "%25", three bytes for one. Two networks of 256 values of 8192
  // bytes hold 4194304 bytes, which become 12582912 and pass the limit of 10485760; one network
  // alone would give 6291456 and fit.
  for (const char* name : {"B:40", "B:41"}) {
    network::network n;
    n.Name = name;
    for (int i = 0; i < 256; ++i) n.Props.Set("k" + std::to_string(i), std::string(8192, '%'));
    large.Data.Networks.push_back(std::move(n));
  }
  const struct {
    // A reference, so the large packages are not copied; they outlive the table.
    const pushData& data;
    std::string refusal;
  } cases[] = {
      {wide, "network 'B:42' key 'k356': property set of more than 256 keys"},
      {longer,
       "network 'B:42' node 'SN-1' key 'remark': value of property 'remark' longer than 8192 "
       "bytes"},
      {large, "package: a form of more than 10485760 bytes"},
  };
  for (const auto& c : cases) {
    // Stays empty if QueuePush does not throw, so the comparison below fails then too.
    std::string got;
    try {
      (void)QueuePush(dir_, c.data, {}, [] { ADD_FAILURE() << "committed"; });
    } catch (const tiller::Reply& r) {
      got = std::to_string(r.Code) + " " + r.Mesg();
    }
    EXPECT_EQ(got, "400 " + c.refusal);
  }
  // Not even a ".wip" file may remain, so the checks have to run before the first write.
  EXPECT_TRUE(fs::is_empty(dir_));

  const std::string file = platform::WriteJson(wide.ToJson(), platform::kReplyStyle);
  pushData back;
  // The same 257 keys are refused under the default origin and accepted as kOwn, so the limit
  // depends on the origin the reader states, not on the text.
  EXPECT_TRUE(back.FromJson(platform::ParseJson(file)));
  ASSERT_FALSE(back.FromJson(platform::ParseOwnJson(file), platform::JsonOrigin::kOwn));
  EXPECT_EQ(back.Data.Networks[0].Props.Size(), 257U);
}

TEST_F(PushQueueTest, ConcurrentTransfersOfOneNameEachKeepTheirFile) {
  constexpr int kWriters = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The writers compete for "42.json" with distinct targets. A file replaced by another writer
    // would lose its target, leaving fewer than 16 in the set below.
    writers.emplace_back([&, i] {
      try {
        (void)QueuePush(dir_, Data("http://peer:" + std::to_string(i)), {}, [] {});
      } catch (...) {
        // An exception leaving a thread function would end the whole process, so failures are
        // counted here and checked after the join.
        ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> targets;
  for (const std::string& name : Listing(dir_)) {
    EXPECT_FALSE(name.ends_with(".wip")) << name;
    pushData d;
    ASSERT_FALSE(d.FromJson(platform::ParseJson(ReadFileText(dir_ / name)))) << name;
    targets.insert(d.Target);
  }
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kWriters));
}

// A queue with the target's stand-in: "/ok" logs in and restores, "/no" refuses the login.
class PusherTest : public PushQueueTest {
 protected:
  void SetUp() override {
    PushQueueTest::SetUp();
    peer_.Route("GET", "/ok/api/login",
                standin::Envelope(200, Json{{"token", "peer-token"}, {"expire", 1}}));
    peer_.Route("POST", "/ok/api/net/restore", standin::Envelope(200));
    peer_.Route("GET", "/no/api/login", standin::Envelope(401, nullptr, "token refused"));
    osprey::Setup(log_);
  }
  void TearDown() override {
    // Ends the capture, so that tests after this one do not log into this fixture's log_.
    osprey::Setup(nullptr);
    PushQueueTest::TearDown();
  }
  // The first callback supplies the maintenance token and the second turns it into the one sent at
  // login: "ops-token" arrives as "central-ops-token". ops_ is read at the time of the call, so a
  // test can make the first callback throw.
  PushEnv Env() {
    return {[this] {
              if (!ops_) throw std::runtime_error("tokens: no maintenance token yet");
              return std::string("ops-token");
            },
            [](std::string_view t) { return "central-" + std::string(t); }};
  }
  void Queue(const std::string& name, const std::string& target) {
    Put(dir_ / name, platform::WriteJson(Data(peer_.BaseURL() + target).ToJson()));
  }

  standin::Server peer_;
  std::shared_ptr<support::LogCapture> log_ = std::make_shared<support::LogCapture>();
  bool ops_ = true;
};

TEST_F(PusherTest, PassDeliversInNameOrderAndSortsIntoDoneAndErr) {
  // Queued in reverse, so that the order of delivery must come from the names and not from the
  // order of creation.
  Queue("2.json", "/no");
  Queue("1.json", "/ok");
  Queue("3.json.wip", "/ok");
  Put(dir_ / "notes.txt", "not a push file");
  fs::create_directories(dir_ / "deleted");
  DataPusher pusher(dir_, Env());
  pusher.Pass();

  // Unfinished files and folders stay where they are. A file that is not a package, like
  // notes.txt, goes to "err" and so does not fail again on the next pass.
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"3.json.wip", "deleted/", "done/", "err/"}));
  EXPECT_EQ(Listing(dir_ / "done"), (std::vector<std::string>{"1.json"}));
  EXPECT_EQ(Listing(dir_ / "err"), (std::vector<std::string>{"2.json", "notes.txt"}));

  const std::vector<standin::Recorded> got = peer_.Requests();
  // Two requests for 1.json, and one for 2.json because a refused login ends its delivery before
  // the restore. notes.txt causes none.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/ok/api/login");
  EXPECT_EQ(got[0].Query(), (standin::Values{{"app", {"vantor"}}, {"t", {"central-ops-token"}}}));
  EXPECT_EQ(got[1].path, "/ok/api/net/restore");
  // The form carries the inner data only, with the owner as a field of its own; the target is not
  // part of it, so an empty one serves here. The token is the one from the login reply.
  EXPECT_EQ(got[1].Form(), (standin::Values{{"data", {platform::WriteJson(Data("").Data.ToJson())}},
                                            {"owner", {"13900000001"}},
                                            {"t", {"peer-token"}}}));
  EXPECT_EQ(got[2].path, "/no/api/login");

  const std::string log = log_->Text();
  for (const char* file : {"2.json", "notes.txt"}) {
    EXPECT_NE(log.find("推送数据失败"), std::string::npos) << log;
    EXPECT_NE(log.find((dir_ / file).string()), std::string::npos) << log;
  }
  EXPECT_NE(log.find("token refused"), std::string::npos) << log;
  // The token travels in the query of the login request, and the failure of such a request is
  // logged, so the log must leave it out.
  EXPECT_EQ(log.find("central-ops-token"), std::string::npos) << log;
}

TEST_F(PusherTest, NoMaintenanceTokenFailsThePush) {
  ops_ = false;
  Queue("1.json", "/ok");
  DataPusher pusher(dir_, Env());
  pusher.Pass();
  EXPECT_EQ(Listing(dir_ / "err"), (std::vector<std::string>{"1.json"}));
  // The token is fetched before the target is contacted. Without it the file goes to "err" instead
  // of waiting in the queue for a later pass.
  EXPECT_EQ(peer_.RequestCount(), 0u);
  EXPECT_NE(log_->Text().find("no maintenance token yet"), std::string::npos);
}

TEST_F(PusherTest, CleanerRemovesWhatOutlivedThirtyDays) {
  const platform::Clock::TimePoint now = platform::Clock::TimePoint(std::chrono::hours(500'000));
  platform::TestClock clock(now);
  // The limit is exclusive: a file aged exactly kKeep stays, and one second more removes it, in
  // "done" and "err" alike.
  const struct {
    const char* file;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {"done/old.json", DataPusher::kKeep + std::chrono::seconds(1), false},
      {"err/old.json", DataPusher::kKeep + std::chrono::seconds(1), false},
      {"done/young.json", std::chrono::hours(24 * 29), true},
      {"err/month.json", DataPusher::kKeep, true},
  };
  for (const auto& c : cases) {
    Put(dir_ / c.file, "x");
    Touch(dir_ / c.file, now - c.age);
  }
  fs::create_directories(dir_ / "done" / "sub");
  DataPusher pusher(dir_, Env(), clock);
  EXPECT_EQ(pusher.Cleaner().RunPass(), DataPusher::kCleanEvery);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.file), c.stays) << c.file;
  EXPECT_TRUE(fs::is_directory(dir_ / "done" / "sub"));
}

TEST_F(PusherTest, MissingFoldersFailOnlyTheirPass) {
  // The queue folder itself is absent. Both passes must return their usual interval instead of
  // throwing, and must not create the folder.
  DataPusher pusher(dir_ / "none", Env());
  EXPECT_EQ(pusher.Pusher().RunPass(), DataPusher::kPushEvery);
  EXPECT_EQ(pusher.Cleaner().RunPass(), DataPusher::kCleanEvery);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
}  // namespace vantor
