// The chunk store on a real directory tree: chunk order, refusals, limits, joins, verify,
// clean-up after failures, and rate control on a controllable clock.
#include "ferry/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ferry/files.h"
#include "ferry/limit.h"

namespace ferry {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MergeWorker().Start();  // the process's merge task, kept to the end of the test binary
    cfg_.Queue = dir_.path() + "/queue";
    cfg_.Store = dir_.path() + "/store";
    cfg_.Limit = 1000;
    fs::create_directories(cfg_.Queue);
    fs::create_directories(cfg_.Store);
  }

  ChunkStore Store() {
    return ChunkStore(
        cfg_, [this](const std::string& t) { logged_.push_back(t); },
        [this](std::chrono::milliseconds) { ++pauses_; });
  }

  static UploadArgs Text(std::string name, std::int64_t idx, std::int64_t cnt, std::string data,
                         std::string md5 = "", std::int64_t size = 0) {
    UploadArgs a;
    a.token = "tok";
    a.name = std::move(name);
    a.idx = idx;
    a.cnt = cnt;
    a.md5 = std::move(md5);
    a.size = size;
    a.file.kind = ChunkSource::Kind::kText;
    a.file.text = std::move(data);
    return a;
  }
  static UploadArgs Query(std::string name, std::int64_t cnt = 1, std::string md5 = "") {
    UploadArgs a = Text(std::move(name), 1, cnt, "", std::move(md5));
    a.file.kind = ChunkSource::Kind::kNone;
    return a;
  }
  Result Recv(UploadArgs a) { return Store().Recv(a); }

  std::vector<std::string> WorkFiles() const { return test::Entries(cfg_.Queue + "/tok"); }

  test::TempDir dir_;
  Config cfg_;
  std::vector<std::string> logged_;
  int pauses_ = 0;
};

TEST_F(StoreTest, ChunksInAnyOrderAreJoinedOnceComplete) {
  EXPECT_EQ(Recv(Text("a.bin", 2, 3, "BB")), (Result{100, "1"}));
  EXPECT_EQ(Recv(Text("a.bin", 2, 3, "bb")), (Result{100, "1"}));  // replaced
  EXPECT_EQ(Recv(Text("a.bin", 1, 3, "aa")), (Result{100, "3"}));
  EXPECT_EQ(Recv(Query("a.bin", 3)), (Result{100, "3"}));
  EXPECT_EQ(Recv(Text("a.bin", 3, 3, "c")), (Result{200, "0"}));
  EXPECT_EQ(test::Read(cfg_.Store + "/a.bin"), "aabbc");
  EXPECT_FALSE(fs::exists(cfg_.Queue + "/tok"));  // work files and directory gone
  EXPECT_EQ(Recv(Query("a.bin", 3)), (Result{200, "0"}));
  EXPECT_EQ(Recv(Query("other")), (Result{404, "file not found"}));
  EXPECT_EQ(pauses_, 0);

  // the chunks present are found from one listing, whatever the count
  const std::int64_t huge = 1'000'000'000'000'000;
  EXPECT_EQ(Recv(Text("h", 1, huge, "x")), (Result{100, "2"}));
  EXPECT_EQ(Recv(Query("h", huge)), (Result{100, "2"}));
}

TEST_F(StoreTest, ChunkRefusalsKeepEarlierChunks) {
  cfg_.Chunk = 4;
  const std::string md5_abc = TextMd5("abc");
  struct Case {
    std::string data, md5;
    std::int64_t size;
    Result want;
  };
  const Case cases[] = {
      {"abc", "", 5, {400, "size mismatch"}},
      {"abc", "00", 5, {400, "size mismatch"}},  // size wins over md5
      {"abc", "00", 0, {400, "md5 mismatch, given: 00, actual: " + md5_abc}},
      {"abcde", "00", 0, {400, "chunk size 5 exceeds limit 4"}},  // replaces the md5 reason
      {"abc", md5_abc, 3, {200, "0"}},
  };
  ASSERT_EQ(Recv(Text("f", 1, 2, "x")), (Result{100, "2"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " " + c.md5);
    EXPECT_EQ(Recv(Text("f", 2, 2, c.data, c.md5, c.size)), c.want);
    if (c.want.code == 400) {
      EXPECT_THAT(WorkFiles(), UnorderedElementsAre("f.chunk_1_of_2"));
    }
  }
  EXPECT_EQ(test::Read(cfg_.Store + "/f"), "xabc");
}

TEST_F(StoreTest, LimitIsCheckedBeforeAChunkTakesItsPlace) {
  cfg_.Limit = 5;
  EXPECT_EQ(Recv(Text("f", 1, 3, "abc")), (Result{100, "2"}));
  EXPECT_EQ(Recv(Text("f", 2, 3, "def")), (Result{413, "file too large"}));
  EXPECT_THAT(WorkFiles(), UnorderedElementsAre("f.chunk_1_of_3"));
  // re-sending a chunk counts its new size only
  EXPECT_EQ(Recv(Text("f", 1, 3, "abcde")), (Result{100, "2"}));

  cfg_.Limit = 0;
  EXPECT_EQ(Recv(Text("g", 1, 1, "x")), (Result{413, "file too large"}));
  EXPECT_FALSE(fs::exists(cfg_.Store + "/g"));
}

TEST_F(StoreTest, EmptySetIsNotStored) {
  EXPECT_EQ(Recv(Text("e", 1, 2, "")), (Result{100, "2"}));
  EXPECT_EQ(Recv(Text("e", 2, 2, "")), (Result{400, "empty upload"}));
  EXPECT_THAT(test::Entries(cfg_.Store), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(cfg_.Queue + "/tok"));
}

TEST_F(StoreTest, IsolatedStoreAndNamesThatLookLikeFormats) {
  cfg_.Iso = true;
  const std::string name = "100%d%s%n.log";
  EXPECT_EQ(Recv(Text(name, 1, 1, "z")), (Result{200, "0"}));
  EXPECT_EQ(test::Read(cfg_.Store + "/tok/" + name), "z");
  EXPECT_EQ(Recv(Query(name)), (Result{200, "0"}));
}

TEST_F(StoreTest, StatusQueryOnAStoredFile) {
  ASSERT_EQ(Recv(Text("s", 1, 1, "hello")), (Result{200, "0"}));
  EXPECT_EQ(Recv(Query("s", 1, TextMd5("hello"))), (Result{200, "0"}));
  EXPECT_EQ(Recv(Query("s", 1, TextMd5("other"))), (Result{400, "file md5 mismatch"}));
  EXPECT_EQ(Recv(Query("s", 2, TextMd5("other"))), (Result{200, "0"}));  // not a whole-file md5
  UploadArgs idx2 = Query("s", 1, TextMd5("other"));
  idx2.idx = 2;
  EXPECT_EQ(Store().Recv(idx2), (Result{200, "0"}));
}

TEST_F(StoreTest, VerifyModeWaitsForTheConfirmation) {
  cfg_.Verify = true;
  const std::string stored = cfg_.Store + "/v";
  EXPECT_EQ(Recv(Text("v", 1, 1, "data")), (Result{100, "0"}));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(fs::exists(stored + ".chunk_1_of_1"));
  EXPECT_EQ(Recv(Query("v")), (Result{100, "0"}));
  EXPECT_EQ(Recv(Query("v", 1, TextMd5("wrong"))), (Result{400, "file md5 mismatch"}));
  EXPECT_THAT(test::Entries(cfg_.Store), ::testing::IsEmpty());

  EXPECT_EQ(Recv(Text("v", 1, 1, "data")), (Result{100, "0"}));
  EXPECT_EQ(Recv(Query("v", 1, TextMd5("data"))), (Result{200, "0"}));
  EXPECT_EQ(test::Read(stored), "data");
  EXPECT_THAT(test::Entries(cfg_.Store), UnorderedElementsAre("v"));

  // An older stored file answers the confirmation of a newer upload of the same name.
  EXPECT_EQ(Recv(Text("v", 1, 1, "newer")), (Result{100, "0"}));
  EXPECT_EQ(Recv(Query("v", 1, TextMd5("newer"))), (Result{400, "file md5 mismatch"}));
  EXPECT_EQ(Recv(Query("v", 1, TextMd5("data"))), (Result{200, "0"}));
}

TEST_F(StoreTest, JoinedFileThatNeverShowsUpTimesOut) {
  int looks_left = -1;  // pauses after which the file appears; -1: never
  ChunkStore store(
      cfg_, nullptr,
      [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d.count(), 100);
        ++pauses_;
        if (--looks_left == 0) test::Write(cfg_.Store + "/t", "late");
      },
      [](MergeRequest) {
        return MergeReply{"0", 200};
      });
  UploadArgs a = Text("t", 1, 1, "x");
  EXPECT_EQ(store.Recv(a), (Result{504, "file processing timeout"}));
  EXPECT_EQ(pauses_, ChunkStore::kLooks - 1);  // 600 looks, the first at once

  pauses_ = 0;
  looks_left = 3;
  UploadArgs b = Text("t", 1, 1, "x");
  EXPECT_EQ(store.Recv(b), (Result{200, "0"}));
  EXPECT_EQ(pauses_, 3);
}

TEST_F(StoreTest, FailureWhileStoringDiscardsTheNamesChunks) {
  ASSERT_EQ(Recv(Text("b", 1, 3, "one")), (Result{100, "2"}));
  ASSERT_EQ(Recv(Text("keep", 1, 2, "k")), (Result{100, "2"}));
  struct Case {
    std::function<void()> fail;
    Result want;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("connection reset"); }, {500, ""}},
      {[] { throw ReadLimitExceeded(); }, {413, "read limit exceeded"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Recv(Text("b", 1, 3, "one")), (Result{100, "2"}));
    UploadArgs a = Text("b", 2, 3, "");
    a.file.kind = ChunkSource::Kind::kBody;
    int calls = 0;
    a.file.read = [&](char* buf, std::size_t n) -> std::size_t {
      if (calls++ == 0) {
        std::fill(buf, buf + std::min<std::size_t>(n, 10), 'x');
        return std::min<std::size_t>(n, 10);
      }
      c.fail();
      return 0;
    };
    EXPECT_EQ(Store().Recv(a), c.want);
    EXPECT_THAT(WorkFiles(), UnorderedElementsAre("keep.chunk_1_of_2"));
  }
  EXPECT_THAT(logged_, ::testing::ElementsAre("connection reset", "read limit exceeded"));
}

TEST_F(StoreTest, NamesOutsideTheWorkDirectoryAreRefused) {
  for (const std::string& name :
       std::vector<std::string>{"..", ".", "a/b", std::string("a\0b", 3), ""}) {
    UploadArgs a = Text(name, 1, 1, "x");
    EXPECT_EQ(Store().Recv(a), (Result{500, ""}));
  }
  UploadArgs up = Text("x", 1, 1, "x");
  up.token = "..";
  EXPECT_EQ(Store().Recv(up), (Result{500, ""}));
  EXPECT_THAT(test::Entries(dir_.path()), UnorderedElementsAre("queue", "store"));
  EXPECT_THAT(test::Entries(cfg_.Queue), ::testing::IsEmpty());
}

// A failed join says what failed with the names as the upload has them, never with a path
// of the server.
TEST_F(StoreTest, JoinReportsWhatFailed) {
  const std::string wdir = cfg_.Queue + "/w";
  fs::create_directories(ChunkPath(wdir, "d", 1, 1));
  const MergeReply read = Exec({nullptr, cfg_.Store, wdir, "d", 100, false, 1});
  EXPECT_EQ(read.code, 500);
  EXPECT_EQ(read.stat, "copy d.chunk_1_of_1: is a directory");
  EXPECT_THAT(test::Entries(cfg_.Store), ::testing::IsEmpty());  // no join file left
  EXPECT_FALSE(fs::exists(wdir));

  // The name of a directory of the store: the joined file cannot take its place.
  fs::create_directories(cfg_.Store + "/sub");
  fs::create_directories(wdir);
  test::Write(ChunkPath(wdir, "sub", 1, 1), "a");
  const MergeReply dir = Exec({nullptr, cfg_.Store, wdir, "sub", 100, false, 1});
  EXPECT_EQ(dir.code, 500);
  EXPECT_EQ(dir.stat, "rename .sub sub: is a directory");
  EXPECT_THAT(test::Entries(cfg_.Store), UnorderedElementsAre("sub"));
}

// A join handed over for a set that is no longer whole: an earlier join took it (all of it
// gone), or writers have begun it anew. Nothing is joined and nothing removed.
TEST_F(StoreTest, JoinOfASetNoLongerWhole) {
  const std::string wdir = cfg_.Queue + "/w";
  fs::create_directories(wdir);
  test::Write(cfg_.Store + "/j", "earlier");
  test::Write(wdir + "/j.chunk_1_of_1.tmp-9-9-9", "a writer's");
  test::Write(ChunkPath(wdir, "j", 2, 3), "b");
  struct Case {
    std::int64_t cnt;
    MergeReply want;
  };
  for (const Case& c : {Case{1, {"0", 200}}, Case{3, {"1", 100}}}) {
    const MergeReply rep = Exec({nullptr, cfg_.Store, wdir, "j", 100, false, c.cnt});
    EXPECT_EQ(rep.code, c.want.code) << c.cnt;
    EXPECT_EQ(rep.stat, c.want.stat) << c.cnt;
  }
  test::Write(ChunkPath(wdir, "j", 1, 3), "a");
  const MergeReply third = Exec({nullptr, cfg_.Store, wdir, "j", 100, false, 3});
  EXPECT_EQ(third.code, 100);
  EXPECT_EQ(third.stat, "3");
  EXPECT_THAT(test::Entries(wdir),
              UnorderedElementsAre("j.chunk_1_of_1.tmp-9-9-9", "j.chunk_1_of_3", "j.chunk_2_of_3"));
  EXPECT_EQ(test::Read(cfg_.Store + "/j"), "earlier");

  const MergeReply gone = Exec({nullptr, cfg_.Store, cfg_.Queue + "/none", "j", 100, false, 1});
  EXPECT_EQ(gone.code, 200);
  EXPECT_EQ(gone.stat, "0");
}

// A writer that puts its chunk in place while the join reads the one before: the join stores
// what it read and leaves the new chunk, which the writer's own join then stores. Joins also
// clear what a join that died left, but no other upload's chunks.
TEST_F(StoreTest, ChunkWrittenDuringItsJoinIsJoinedNext) {
  const std::string wdir = cfg_.Queue + "/tok";
  fs::create_directories(wdir);
  test::Write(wdir + "/.pin-1-0-0-1", "left by a join that died");
  test::Write(ChunkPath(wdir, ".pin-x", 1, 1), "an upload of its own");
  const std::string chunk = ChunkPath(wdir, "f", 1, 1);
  ASSERT_EQ(::mkfifo(chunk.c_str(), 0600), 0);  // the join reads it as long as the test writes
  MergeReply first;
  std::thread join([&] { first = Exec({nullptr, cfg_.Store, wdir, "f", 100, false, 1}); });
  const int pipe = ::open(chunk.c_str(), O_WRONLY);  // the join has it open
  ASSERT_GE(pipe, 0);
  test::Write(wdir + "/new", "newer");
  fs::rename(wdir + "/new", chunk);
  ASSERT_EQ(::write(pipe, "older", 5), 5);
  ::close(pipe);
  join.join();
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(test::Read(cfg_.Store + "/f"), "older");
  EXPECT_THAT(WorkFiles(), UnorderedElementsAre("f.chunk_1_of_1", ".pin-x.chunk_1_of_1"));

  const MergeReply next = Exec({nullptr, cfg_.Store, wdir, "f", 100, false, 1});
  EXPECT_EQ(next.code, 200);
  EXPECT_EQ(test::Read(cfg_.Store + "/f"), "newer");
  EXPECT_THAT(WorkFiles(), UnorderedElementsAre(".pin-x.chunk_1_of_1"));
}

// Many writers of one name complete its set at once: each answers that the file is stored, the
// file is one of theirs, whole, and nothing is left of the work.
TEST_F(StoreTest, WritersOfOneCompleteSetAtOnce) {
  constexpr int kWriters = 16, kRounds = 5;
  const auto body = [](int i) { return std::string(2000 + i, static_cast<char>('a' + i)); };
  cfg_.Limit = 1 << 20;
  std::mutex mu;
  const ChunkStore store(cfg_, [&](const std::string& t) {
    std::lock_guard lock(mu);
    logged_.push_back(t);
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Result> got(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        UploadArgs a = Text("s", 1, 1, body(i));
        got[i] = store.Recv(a);
      });
    }
    for (auto& w : writers) w.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(got[i], (Result{200, "0"})) << round << " " << i;
    const std::string stored = test::Read(cfg_.Store + "/s");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored, body(static_cast<int>(stored.size()) - 2000)) << round;
    EXPECT_THAT(WorkFiles(), ::testing::IsEmpty()) << round;
  }
  EXPECT_THAT(logged_, ::testing::IsEmpty());
}

TEST(WithoutDirsTest, LeavesOutTheDirectoriesLongestFirst) {
  struct Case {
    std::string text;
    std::vector<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {"open /srv/q/t/a.chunk_1: gone", {"/srv/s", "/srv/q/t"}, "open a.chunk_1: gone"},
      {"rename /srv/s/.a /srv/s/a: busy", {"/srv/s/", "/srv/q"}, "rename .a a: busy"},
      {"read /srv/s/sub/x", {"/srv/s", "/srv/s/sub"}, "read x"},
      {"read /srv/other/x", {"/srv/s"}, "read /srv/other/x"},
      {"read /x", {"/", ""}, "read /x"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutDirs(c.text, c.dirs), c.want) << c.text;
}

TEST_F(StoreTest, CleanupRemovesOnlyTheNamesChunks) {
  const std::string wdir = cfg_.Queue + "/c";
  fs::create_directories(wdir);
  for (const char* f : {"n.chunk_1_of_2", "n.chunk_2_of_2.tmp", "n.chunk_2_of_2.tmp-7-0-1f",
                        "n.chunk_2_of_2.tmp-7-0-2f", "n.chunky", "m.chunk_1_of_1"})
    test::Write(wdir + "/" + f, "");
  // A writer still at work holds its temporary locked; a writer that died holds nothing.
  const int held = ::open((wdir + "/n.chunk_2_of_2.tmp-7-0-2f").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Cleanup(wdir, "n");
  EXPECT_THAT(test::Entries(wdir),
              UnorderedElementsAre("n.chunk_2_of_2.tmp-7-0-2f", "n.chunky", "m.chunk_1_of_1"));
  ::close(held);
  Cleanup(wdir, "m");
  Cleanup(wdir, "n.chunky");  // not a chunk: stays
  EXPECT_THAT(test::Entries(wdir), UnorderedElementsAre("n.chunk_2_of_2.tmp-7-0-2f", "n.chunky"));
  fs::remove(wdir + "/n.chunky");
  Cleanup(wdir, "n");
  EXPECT_FALSE(fs::exists(wdir));
}

TEST(RateCtlTest, LimitsRunningRequestsAndForgetsIdleTokens) {
  std::int64_t now = 1000;
  RateCtl rc(2, [&] { return now; });
  EXPECT_TRUE(rc.Add("a"));
  EXPECT_TRUE(rc.Add("a"));
  EXPECT_FALSE(rc.Add("a"));
  EXPECT_TRUE(rc.Add("b"));
  rc.Del("a");
  EXPECT_TRUE(rc.Add("a"));
  rc.Del("nobody");
  EXPECT_EQ(rc.Running("a"), 2);

  now += 300;
  EXPECT_FALSE(rc.Add("a"));  // refused, but the time is refreshed
  now += 600;                 // b idle for 900 s, a for 600 s
  rc.Sweep();
  EXPECT_EQ(rc.Running("b"), 0);
  EXPECT_EQ(rc.Running("a"), 2);
  now += 1;
  rc.Sweep();
  EXPECT_EQ(rc.Running("a"), 0);
  rc.Del("a");  // a request still running after its token was forgotten
  EXPECT_TRUE(rc.Add("a"));
  rc.Del("a");
  EXPECT_EQ(rc.Running("a"), 0);
}

TEST(LimitedBodyTest, ExactlyTheCapPassesOneMoreFails) {
  for (const std::size_t size : {9, 10, 11}) {
    LimitedBody body(platform::http::StringBody(std::string(size, 'x')), 10);
    std::string got;
    char buf[4];
    auto drain = [&] {
      while (const std::size_t n = body.Read(buf, sizeof buf)) got.append(buf, n);
    };
    if (size <= 10) {
      drain();
      EXPECT_EQ(got.size(), size);
      EXPECT_EQ(body.Read(buf, 0), 0u);
    } else {
      EXPECT_THROW(drain(), ReadLimitExceeded);
      EXPECT_EQ(got.size(), 10u);
    }
  }
}

TEST(SpillTest, WriterTakesSizeAndDigestAndRemovesUnfinishedFiles) {
  test::TempDir dir;
  Spill spill;
  {
    SpillWriter w(dir.path());
    w.Write("hel");
    w.Write("lo");
    spill = w.Finish();
  }
  EXPECT_EQ(spill.size(), 5);
  EXPECT_EQ(spill.md5(), TextMd5("hello"));
  EXPECT_EQ(test::Read(spill.path()), "hello");
  { SpillWriter unfinished(dir.path()); }
  EXPECT_EQ(test::Entries(dir.path()).size(), 1u);
  spill = Spill();
  EXPECT_THAT(test::Entries(dir.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ferry
