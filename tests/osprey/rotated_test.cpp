/*
 * Exercises the handler that writes log records to files below one directory: a record's basename
 * picks the file, and a file that reaches the split size is renamed with a time stamp, compressed
 * and later pruned. Tests install the handler with Open, log, and call Finish before they look at
 * archives, because that work is complete only after Close. Each test has its own temporary root
 * with the log directory one level down, so files outside the log directory can be checked too.
 * Stamps in heads and archive names follow the test clock.
 */
#include "osprey/rotated.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "osprey/writer.h"
#include "support.h"

namespace osprey_test {
namespace {

namespace fs = std::filesystem;
using osprey::Log;

// A file that cannot be opened reads as an empty string, so a comparison with expected records
// fails for a missing file too.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Gunzip(const fs::path& p) {
  // zlib also reads a file that is not gzip, returning it as it is, so a match here does not prove
  // compression; ArchivesAreGzipAtLevelOne checks the header for that.
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// The names below dir, relative, sorted ("kestrel/12").
std::set<std::string> Names(const fs::path& dir) {
  // Directories are listed as well, which is why "kestrel" appears beside "kestrel/12" in the
  // expected sets.
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// A record of exactly 100 bytes (the head is 28, the line feed 1).
std::string Msg100(char c) { return std::string(71, c); }
// Fits only records logged at the clock's starting time, because the head is fixed; tests that
// advance the clock spell the head out or turn the clock back.
std::string Rec(const std::string& msg) { return kHead + msg + "\n"; }

class Rotated : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // mkdtemp replaces the X characters in place, so this must be a writable array. The log
    // directory is only named here; opening the handler creates it.
    char tmpl[] = "/tmp/osprey-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "logs";
  }
  void TearDown() override {
    // Housekeeping must be over before the tree is removed. After a Finish this is a second Close,
    // so Close has to bear being repeated.
    if (handler_) handler_->Close();
    LogFixture::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Installs a rotated-file handler on dir_.
  void Open(std::int64_t split, int keep) {
    // A test that opens twice calls Finish in between, since TearDown closes just the last
    // handler.
    auto [h, err] = osprey::RotatedHandler(dir_.string(), split, keep);
    ASSERT_FALSE(err) << err.Text();
    handler_ = h;
    osprey::Setup(h);
  }
  // Finishes the housekeeping of every rotation so far.
  void Finish() { handler_->Close(); }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<osprey::Handler> handler_;
};

TEST_F(Rotated, BaseNamesSelectFilesInsideTheLogDirectory) {
  Open(0, 0);
  Log("a", "basename", " heartbeats.log ");
  Log("b", "basename", "  ");
  Log("c");
  Log("d", "basename", osprey::Value::BytesOf("x"));  // prepared values stay texts: 12 is "12"
  Log("e2", "basename", "two\nlines");
  Log("e", "basename", "kestrel/12");
  Log("f", "basename", "kestrel/./log");
  Finish();
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"heartbeats.log", "kestrel", "kestrel/12",
                                                "kestrel/log", "log"}));
  EXPECT_EQ(ReadFile(dir_ / "heartbeats.log"), Rec("a"));
  // A blank name, no name, a value that is not text and a name of two lines all fall back to
  // "log". The basename pair itself is not written to the file, so Rec matches without it.
  EXPECT_EQ(ReadFile(dir_ / "log"), Rec("b") + Rec("c") + Rec("d") + Rec("e2"));
  EXPECT_EQ(ReadFile(dir_ / "kestrel/12"), Rec("e"));
  EXPECT_EQ(ReadFile(dir_ / "kestrel/log"), Rec("f"));
}

TEST_F(Rotated, BaseNamesThatLeaveTheDirectoryAreRefused) {
  Open(0, 0);
  const std::string outside = (root_ / "outside").string();
  // Four ways to a refusal: climbing out directly, climbing out after a step down, an absolute
  // path, and a path that ends without a file name.
  for (const std::string name : {"../outside", "a/../../outside", outside.c_str(), "kestrel/"}) {
    ::testing::internal::CaptureStderr();
    Log("escaped", "basename", name);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: osprey: open "), std::string::npos) << name << ": " << err;
  }
  Finish();
  EXPECT_FALSE(fs::exists(root_ / "outside"));
  // Not even the directories "a" or "kestrel" are left behind by the refused names.
  EXPECT_TRUE(Names(dir_).empty());
}

// The lines of one written text (a failure report) reach the file together, in one write per
// file, while many threads write at once; a run of records of another file goes there.
TEST_F(Rotated, RecordsWrittenTogetherStayTogether) {
  Open(0, 0);
  const auto writer = osprey::NewWriter();
  constexpr int kThreads = 8;
  constexpr int kReports = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kReports; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        writer->Write("report " + id + "\n- (a.cpp:1) f " + id + "\n- (b.cpp:2) g " + id + "\n");
      }
    });
  // Destroying a jthread joins it, so all reports are written before the log is read.
  threads.clear();
  osprey::LogItem own;
  own.When = kT0;
  own.Mesg = "elsewhere";
  own.Attr.emplace("basename", osprey::Value("other.log"));
  osprey::LogItem back;
  back.When = kT0;
  back.Mesg = "back";
  // One call carries records for two files: the first goes to other.log, the second back to log.
  osprey::LogItem* const mixed[] = {&own, &back};
  handler_->EmitAll(mixed);
  Finish();

  std::istringstream log(ReadFile(dir_ / "log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // 8 threads with 50 reports of 3 lines give 1200 lines, and "back" makes 1201.
  ASSERT_EQ(lines.size(), kThreads * kReports * 3u + 1);
  // Reports may come in any order, but the three lines of each must be neighbours. The condition
  // stops at 1200, before the closing "back" line.
  for (std::size_t at = 0; at + 1 < lines.size(); at += 3) {
    const std::string id = lines[at].substr(lines[at].find("report ") + 7);
    EXPECT_EQ(lines[at + 1], kHead + std::string("- (a.cpp:1) f ") + id);
    EXPECT_EQ(lines[at + 2], kHead + std::string("- (b.cpp:2) g ") + id);
  }
  EXPECT_EQ(lines.back(), kHead + std::string("back"));
  EXPECT_EQ(ReadFile(dir_ / "other.log"), Rec("elsewhere"));
}

// Descriptors of this process open on files below dir.
std::size_t OpenBelow(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    // The slash keeps out a sibling such as "logs2" that merely shares the prefix, and the file
    // check keeps out descriptors held on directories. A descriptor that has gone by now sets ec
    // and is skipped.
    if (!ec && target.string().starts_with(dir.string() + "/") && fs::is_regular_file(target, ec))
      ++n;
  }
  return n;
}

TEST_F(Rotated, ManyBaseNamesKeepFewFilesOpenAndLoseNoRecord) {
  Open(0, 0);
  // Three times as many names as may be open at once, so files must be closed and, in the second
  // round, reopened for appending without losing the first record.
  constexpr int kNames = 3 * static_cast<int>(osprey::kOpenFiles);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i)
      Log(std::to_string(round), "basename", "kestrel/" + std::to_string(i));
    EXPECT_LE(OpenBelow(dir_), osprey::kOpenFiles);
  }
  Finish();
  for (int i = 0; i < kNames; ++i)
    EXPECT_EQ(ReadFile(dir_ / "kestrel" / std::to_string(i)), Rec("0") + Rec("1")) << i;
}

TEST_F(Rotated, RotatesAfterTheWriteThatReachesSplit) {
  Open(1000, 5);
  for (int i = 0; i < 9; ++i) Log(Msg100('a'));
  EXPECT_EQ(fs::file_size(dir_ / "log"), 900u);
  Log(Msg100('b'));  // brings the file to 1000: still written to it, then rotated
  // Rotation leaves no live file; the next record creates it.
  EXPECT_FALSE(fs::exists(dir_ / "log"));
  Log("next");
  Finish();
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"log", "log.20240305_140709.gz"}));
  std::string rotated;
  for (int i = 0; i < 9; ++i) rotated += Rec(Msg100('a'));
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140709.gz"), rotated + Rec(Msg100('b')));
  EXPECT_EQ(ReadFile(dir_ / "log"), Rec("next"));
}

TEST_F(Rotated, ArchivesAreGzipAtLevelOne) {
  // A split of one byte makes each record rotate its file.
  Open(1, 2);
  Log("x");
  Finish();
  const std::string gz = ReadFile(dir_ / "log.20240305_140709.gz");
  // A gzip header alone takes 10 bytes, so this guards the indexing below.
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[8], 4) << "XFL marks the fastest level";
}

TEST_F(Rotated, KeepsTheLiveFileAndKeepMinusOneArchives) {
  Open(100, 3);
  for (char c : std::string("12345")) {
    Log(Msg100(c));
    g_clock.Advance(1s);
  }
  Log("live");
  Finish();
  // Five rotations are stamped 14:07:09 to 14:07:13. Keep counts the live file, so 3 leaves two
  // archives, the ones from :12 and :13.
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"log", "log.20240305_140712.gz", "log.20240305_140713.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140712.gz"),
            "- 20240305_140712.123+0800: " + Msg100('4') + "\n");
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140713.gz"),
            "- 20240305_140713.123+0800: " + Msg100('5') + "\n");
}

TEST_F(Rotated, ZeroSplitAndKeepTakeTheDefaults) {
  Open(0, 0);
  // With head and line feed a record is 29 bytes over 1 MiB, so nine come to 9 MiB and 261 bytes
  // and the tenth passes 10 MiB.
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 9; ++i) Log(mib);
  EXPECT_TRUE(fs::exists(dir_ / "log")) << "9 MiB stay below the 10 MiB default";
  Log(mib);
  EXPECT_FALSE(fs::exists(dir_ / "log")) << "10 MiB reach it";
  Finish();
  dir_ = root_ / "logs2";
  Open(1, 0);  // every record rotates; ten files are kept, nine of them archives
  for (int i = 0; i < 11; ++i) {
    Log("r");
    g_clock.Advance(1s);
  }
  Finish();
  // Eleven archives stamped :09 to :19 were made and the two oldest removed. There is no live
  // file, because the last record rotated as well.
  EXPECT_EQ(Names(dir_).size(), 9u) << ::testing::PrintToString(Names(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "log.20240305_140710.gz"));
  EXPECT_TRUE(fs::exists(dir_ / "log.20240305_140711.gz"));
}

// Mended: the rotated name has a resolution of one second, so a second rotation within it
// used to overwrite the first (and its archive).
TEST_F(Rotated, RotationsWithinOneSecondKeepEveryArchive) {
  // Keep is large enough that pruning cannot hide an overwritten archive.
  Open(100, 20);
  Log(Msg100('a'));
  Log(Msg100('b'));
  Finish();
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"log.20240305_140709.gz", "log.20240305_140709_1.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140709.gz"), Rec(Msg100('a')));
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140709_1.gz"), Rec(Msg100('b')));
}

TEST_F(Rotated, SameSecondArchivesArePrunedInAgeOrder) {
  Open(100, 3);
  // Eleven rotations in one second give the plain stamp and then _1 to _10, so 'k', the eleventh
  // letter, ends up in _10. Sorted as text, _10 would come before _9 and be pruned too early.
  for (int i = 0; i < 11; ++i) Log(Msg100(static_cast<char>('a' + i)));
  g_clock.Advance(1s);
  Log(Msg100('z'));
  Finish();
  // _10 is younger than _9, and the next second younger than both.
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"log.20240305_140709_10.gz", "log.20240305_140710.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "log.20240305_140709_10.gz"), Rec(Msg100('k')));
}

// Mended: housekeeping took every "<name>.*" for its own, so rotating "12" compressed and
// removed the live file "12.x" of another base name.
TEST_F(Rotated, HousekeepingTouchesOnlyItsOwnRotations) {
  // Keep 1 leaves room for the live file alone, so both archives of "12" are removed.
  Open(100, 1);
  Log("neighbour", "basename", "kestrel/12.x");
  // These two share the prefix "12.", and one even ends in .gz, but neither carries a rotation
  // stamp.
  std::ofstream(dir_ / "kestrel/12.notes") << "kept";
  std::ofstream(dir_ / "kestrel/12.old.gz") << "kept";
  Log(Msg100('a'), "basename", "kestrel/12");
  g_clock.Advance(1s);
  Log(Msg100('b'), "basename", "kestrel/12");
  // Back to the starting time, so that the fixed head in Rec fits the second neighbour record.
  g_clock.Advance(-1s);
  Log("neighbour again", "basename", "kestrel/12.x");
  Finish();
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"kestrel", "kestrel/12.x", "kestrel/12.notes",
                                                "kestrel/12.old.gz"}));
  EXPECT_EQ(ReadFile(dir_ / "kestrel/12.x"), Rec("neighbour") + Rec("neighbour again"));
  EXPECT_EQ(ReadFile(dir_ / "kestrel/12.old.gz"), "kept");
}

// Mended: after a failed rename the closed file stayed remembered, and every later record
// of its base name was lost.
TEST_F(Rotated, FileWhoseRenameFailedIsReopened) {
  Open(1, 3);
  // Linux allows 255 bytes in a file name; a dot and the 15-character stamp would bring this one
  // to 266.
  const std::string base(250, 'n');  // fits a name, but not with the rotation stamp
  ::testing::internal::CaptureStderr();
  Log("first", "basename", base);
  Log("second", "basename", base);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: osprey: rename " + (dir_ / base).string() + ": file name too long"),
            std::string::npos)
      << err;
  Finish();
  EXPECT_EQ(ReadFile(dir_ / base), Rec("first") + Rec("second"));
}

TEST_F(Rotated, LinksInsideTheLogDirectoryAreNotFollowed) {
  Open(0, 0);
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "victim") << "untouched";
  // The handler has made the directory but no file yet, so the links can take the places of the
  // log file and of the "kestrel" directory. The first is refused when opening, the second when
  // making directories.
  fs::create_symlink(root_ / "victim", dir_ / "log");
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "kestrel");
  ::testing::internal::CaptureStderr();
  Log("via file link");
  Log("via directory link", "basename", "kestrel/12");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: osprey: open " + (dir_ / "log").string()), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: osprey: mkdir " + (dir_ / "kestrel/12").string()), std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(root_ / "victim"), "untouched");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// Mended: the temporary directory the log falls back to is opened without following a link.
TEST_F(Rotated, FallbackDirectoryMustNotBeALink) {
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");

  setenv("TMPDIR", (root_ / "link").c_str(), 1);
  auto [refused, err] = osprey::TempRotatedHandler();
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(err.Text().find("open " + (root_ / "link").string()), std::string::npos) << err.Text();

  // The same directory is accepted when it is named directly, so the link alone caused the
  // refusal.
  setenv("TMPDIR", (root_ / "real").c_str(), 1);
  auto [handler, ok] = osprey::TempRotatedHandler();
  ASSERT_FALSE(ok) << ok.Text();
  osprey::Setup(handler);
  Log("in tmp");
  // This handler is not in handler_, so TearDown would not close it.
  handler->Close();
  EXPECT_EQ(ReadFile(root_ / "real/log"), Rec("in tmp"));

  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A log directory the process may not write to: the report goes to standard error and the
// log moves to the temporary directory. Runs in a child process without root's override.
TEST_F(Rotated, PermissionFailureMovesTheLogToTheTemporaryDirectory) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(dir_);
  // mkdtemp gives access to the owner alone, so the root is opened up for the user the child
  // switches to. That user can write to tmp but only read and enter the log directory.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(tmp, fs::perms::all);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                            fs::perms::group_exec | fs::perms::others_exec);
  // Runs in the child of EXPECT_EXIT, so the changed user, environment and handler do not reach
  // other tests. Each exit code names the step that failed.
  const auto child = [&] {
    // The group must change first, since after setuid the process may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    setenv("TMPDIR", tmp.c_str(), 1);
    // Opening the handler succeeds because the directory exists; the failure comes with the first
    // record.
    auto [h, err] = osprey::RotatedHandler(dir_.string(), 0, 0);
    if (err) _exit(3);
    osprey::Setup(h);
    Log("lost");
    // The failed write must have replaced the installed handler. The record that hit the failure
    // is not carried over, so the new log holds "moved" alone.
    if (osprey::InstalledHandler() == h) _exit(4);
    Log("moved");
    osprey::InstalledHandler()->Close();
    _exit(ReadFile(tmp / "log") == Rec("moved") ? 0 : 5);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "ERROR: osprey: open " + (dir_ / "log").string() + ": permission denied");
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

}  // namespace
}  // namespace osprey_test
