#include "vantor/node_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "schema/schema.h"
#include "support/db/tabula_db.h"
#include "support/log_capture.h"
#include "support/zip/read.h"
#include "support/zone.h"
#include "telemetry/rec.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 3 May 2026, 14:05:09 local time.
platform::Clock::TimePoint Stamp() {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 4;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  return platform::FromLocalTm(tm);
}

TEST(ArchiveNameTest, SerialStampAndCounter) {
  const struct {
    std::string serial;
    int n;
    std::string want;
  } cases[] = {
      {"SN-1", 0, "SN-1-20260503_140509.zip"},
      {"SN-1", 2, "SN-1-20260503_140509-2.zip"},
      {std::string("a/b\0c", 5), 0, "a_b_c-20260503_140509.zip"},
      {"..", 0, "..-20260503_140509.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveName(c.serial, Stamp(), c.n), c.want);
}

// The targets of the process's descriptors that lie under dir, unnamed files included.
std::vector<std::string> OpenUnder(const fs::path& dir) {
  std::vector<std::string> open;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir.string() + "/")) open.push_back(target);
  }
  return open;
}

// The flags of the file's extents, or'ed, as the file system tells them without writing
// anything out; none when it cannot tell.
std::optional<std::uint32_t> ExtentFlags(const fs::path& path) {
  constexpr std::size_t kExtents = 64;
  std::vector<std::uint64_t> buf((sizeof(fiemap) + kExtents * sizeof(fiemap_extent)) / 8 + 1);
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kExtents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool told = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  ::close(fd);
  if (!told) return std::nullopt;
  std::uint32_t flags = 0;
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) flags |= map->fm_extents[i].fe_flags;
  return flags;
}

class BackupTest : public support::DbTest {
 protected:
  void SetUp() override {
    support::DbTest::SetUp();
    if (IsSkipped()) return;
    for (const schema::File& f : schema::Files()) {
      for (std::string_view t : {"telemetry", "stats_status", "stats_traffic"}) {
        if (f.name == "schema/" + std::string(t) + ".sql") db().Exec(f.text);
      }
    }
    // Older tables allow NULL here; the archive must say so.
    db().Exec("ALTER TABLE stats_status MODIFY ver varchar(64) NULL");
    pool_ = support::OpenDb(address());
    root_ = fs::temp_directory_path() / ("vantor-backup-" + schema());
    fs::create_directories(root_ / "deleted");
    fs::create_directories(root_ / "wbl2c");
    env_.db = pool_.get();
    env_.dir = root_ / "deleted";
    env_.rawDir = root_ / "wbl2c";
    env_.clock = &clock_;
  }
  void TearDown() override {
    pool_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    support::DbTest::TearDown();
  }

  void AddRows(const std::string& sn) {
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
        "VALUES ('" +
        sn +
        "',1777600000,'ap','rate_up','',42,0,'S','s1','2026-05-01 10:00:00',"
        "'2026-05-01 10:00:00'),('" +
        sn + "',1777600001,'mcu','fw','<v&1>',0,-1,'A','s2',NOW(3),NOW(3))");
    db().Exec(
        "INSERT INTO stats_status (netid,nodeid,sn,ver,prop,val,stats_date) VALUES "
        "('B:1',2,'" +
        sn + "',NULL,'a<b&c>',1.5,'2026-05-01')");
    db().Exec("INSERT INTO stats_traffic (sn,at,agg,rate_u,rate_d,chans,sids) VALUES ('" + sn +
              "','202605011000',5,10,20,'1,2','x')");
  }
  // Records of SN-1 with the sessions s1 to s<rows>, each value 0.
  void AddRecords(int rows) {
    db().Exec(
        "INSERT INTO telemetry (sn,at,src,prop,val_s,val_n,scale,level,session) SELECT "
        "'SN-1',1,'ap','rate_up','',0,0,'S',CONCAT('s',seq) FROM seq_1_to_" +
        std::to_string(rows));
  }
  void WriteRaw(const std::string& sn, const std::string& name, const std::string& text) {
    fs::create_directories(env_.rawDir / sn);
    std::ofstream(env_.rawDir / sn / name, std::ios::binary) << text;
  }
  std::string Count(const std::string& table, const std::string& sn) {
    return db().Scalar("SELECT COUNT(*) FROM " + table + " WHERE sn='" + sn + "'").value_or("");
  }
  std::vector<fs::path> Archives() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(env_.dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Names(const std::vector<support::ZipMember>& members) {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    return names;
  }

  std::unique_ptr<tabula::DB> pool_;
  fs::path root_;
  platform::TestClock clock_{Stamp()};
  BackupEnv env_;
};

// The rows of three tables and the raw files, in that order, compressed and without times;
// what is archived leaves the database and the upload store, and nothing of other serials.
TEST_F(BackupTest, MovesRowsAndRawFilesIntoOneArchive) {
  AddRows("SN-1");
  AddRows("SN-2");
  WriteRaw("SN-1", "20260502.log", "- day: two\n");
  WriteRaw("SN-1", "20260501.log", "- day: one\n");
  WriteRaw("SN-1/sub", "20260430.log", "kept");
  WriteRaw("SN-2", "20260501.log", "other");

  ASSERT_FALSE(backupDeletedNode("SN-1", env_));

  ASSERT_EQ(Archives(), std::vector<fs::path>{env_.dir / "SN-1-20260503_140509.zip"});
  const std::vector<support::ZipMember> members = support::ReadZip(Archives()[0]);
  EXPECT_EQ(Names(members),
            (std::vector<std::string>{"telemetry.json", "stats_status.json", "stats_traffic.json",
                                      "logs/20260501.log", "logs/20260502.log"}));
  for (const support::ZipMember& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    EXPECT_EQ(m.localTime | m.localDate | m.centralTime | m.centralDate, 0) << m.name;
    EXPECT_EQ(m.localExtra + m.centralExtra, 0) << m.name;
  }
  EXPECT_EQ(members[1].data,
            "[\n"
            "    {\n"
            "        \"id\": \"1\",\n"
            "        \"netid\": \"B:1\",\n"
            "        \"nodeid\": \"2\",\n"
            "        \"prop\": \"a\\u003cb\\u0026c\\u003e\",\n"
            "        \"sn\": \"SN-1\",\n"
            "        \"stats_date\": \"2026-05-01\",\n"
            "        \"val\": \"1.5\",\n"
            "        \"ver\": null\n"
            "    }\n"
            "]\n");
  const platform::Json telemetry = platform::ParseJson(members[0].data);
  ASSERT_EQ(telemetry.size(), 2u);
  EXPECT_EQ(telemetry[0]["val_n"], "42");
  EXPECT_EQ(telemetry[1]["val_s"], "<v&1>");
  EXPECT_TRUE(telemetry[0]["created"].get<std::string>().starts_with("2026-05-01T10:00:00"))
      << telemetry[0]["created"];
  EXPECT_EQ(platform::ParseJson(members[2].data)[0]["chans"], "1,2");
  EXPECT_EQ(members[3].data, "- day: one\n");
  EXPECT_EQ(members[4].data, "- day: two\n");

  for (const char* table : {"telemetry", "stats_status", "stats_traffic"}) {
    EXPECT_EQ(Count(table, "SN-1"), "0") << table;
    EXPECT_NE(Count(table, "SN-2"), "0") << table;
  }
  EXPECT_FALSE(fs::exists(env_.rawDir / "SN-1" / "20260501.log"));
  EXPECT_FALSE(fs::exists(env_.rawDir / "SN-1" / "20260502.log"));
  EXPECT_TRUE(fs::exists(env_.rawDir / "SN-1" / "sub" / "20260430.log"));
  EXPECT_TRUE(fs::exists(env_.rawDir / "SN-2" / "20260501.log"));
}

// The archive of a fixture of rows, byte for byte: the one stored beside this test, written
// when the backup still built each member's whole text in memory. Its rows hold every kind of
// value (numbers, decimals, floats, texts with escapes, "<", non-ASCII, NULL), in all three
// tables, and more telemetry rows than one chunk reads, so that the member's text goes on
// across chunks. The zone is fixed: date-times are written in it.
TEST_F(BackupTest, ArchiveIsTheStoredOneByteForByte) {
  const support::ScopedZone zone("Asia/Shanghai");
  db().Exec(
      "INSERT INTO telemetry (id,sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
      "VALUES (1,'SN-1',1777600000,'ap','rate_up','',42,0,'S','s1','2026-05-01 10:00:00.125',"
      "'2026-05-01 10:00:00.125'),"
      "(2,'SN-1',-5,'mcu','fw','quote \" backslash \\\\ nl \\n tab \\t ctl \\Z',"
      "-999999999999999999,-1,'A','s2','2026-05-01 10:00:01','2026-05-01 10:00:01'),"
      "(3,'SN-1',0,'mcu','名称','<v&1> 中文 😀 \xE2\x80\xA8 end',0,-1,'B','',"
      "'2026-05-01 10:00:02.5','2026-05-01 10:00:02.5'),"
      "(7,'SN-1',1777600003,'ap','rate_down','',999999999999999999,3,'G','s7',"
      "'2026-05-01 10:00:03','2026-05-01 10:00:03')");
  // 1,030 more, read in chunks of 1,024, 8 and 2.
  db().Exec(
      "INSERT INTO telemetry (id,sn,at,src,prop,val_s,val_n,scale,level,session,created,updated) "
      "SELECT 100+seq,'SN-1',1777600000+seq,'ap','channels',CONCAT('c',seq%7),seq,0,'D',"
      "CONCAT('s',seq),'2026-05-01 11:00:00','2026-05-01 11:00:00' FROM seq_1_to_1030");
  db().Exec(
      "INSERT INTO stats_status (id,netid,nodeid,sn,ver,prop,val,stats_date) VALUES "
      "(1,'B:1',2,'SN-1',NULL,'a<b&c>',1.5,'2026-05-01'),"
      "(2,'B:1',2,'SN-1','1.0.0','disc',-0.25,'2026-05-02')");
  db().Exec(
      "INSERT INTO stats_traffic (id,sn,at,agg,rate_u,rate_d,chans,sids,created) VALUES "
      "(1,'SN-1','202605011000',5,10,20.5,'1,2','x','2026-05-01 10:05:00.001'),"
      "(2,'SN-1','202605011005',60,3.25e9,0,'','\xE6\x97\xA5,y','2026-05-01 11:00:00')");
  AddRows("SN-2");
  WriteRaw("SN-1", "20260501.log", "- frame: 1\n");

  ASSERT_FALSE(backupDeletedNode("SN-1", env_));

  ASSERT_EQ(Archives().size(), 1u);
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string got = read(Archives()[0]);
  const std::string want = read(fs::path(VANTOR_TEST_DATA) / "deleted_node.zip");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the archive differs from the stored one";
  for (const char* table : {"telemetry", "stats_status", "stats_traffic"})
    EXPECT_EQ(Count(table, "SN-1"), "0") << table;
}

// A node without data still gets a valid archive, and the log says what each table held.
TEST_F(BackupTest, EmptyNodeGivesAnEmptyArchive) {
  auto capture = std::make_shared<support::LogCapture>();
  osprey::Setup(capture);
  const gavel::Error err = backupDeletedNode("SN-9", env_);
  osprey::Setup(nullptr);
  ASSERT_FALSE(err);
  ASSERT_EQ(Archives().size(), 1u);
  EXPECT_TRUE(support::ReadZip(Archives()[0]).empty());
  EXPECT_EQ(fs::file_size(Archives()[0]), 22u);
  for (const char* table : {"telemetry", "stats_status", "stats_traffic"}) {
    EXPECT_NE(capture->Text().find(std::string("backupDeletedNode(SN-9): 0 ") + table + " items"),
              std::string::npos)
        << capture->Text();
  }
}

// A failure at any step leaves every row and every raw file in place, those archived before
// it included, and nothing of the archive: no file in the folder, no descriptor open on one.
TEST_F(BackupTest, FailureKeepsRowsAndFilesAndLeavesNoArchive) {
  const auto resize = [](rlim_t bytes) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  };
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
  } cases[] = {
      {"no archive folder", [&] { fs::remove_all(env_.dir); }, {}},
      {"a raw file that cannot be opened",
       [&] { fs::create_symlink(root_ / "gone", env_.rawDir / "SN-1" / "20260502.log"); },
       {}},
      {"a table that cannot be read",
       [&] { db().Exec("RENAME TABLE stats_traffic TO stats_traffic_away"); },
       [&] { db().Exec("RENAME TABLE stats_traffic_away TO stats_traffic"); }},
      // Files may not grow past 64 KiB, which the archive of a raw file of 256 KiB that does
      // not compress must; root is bound by it too.
      {"an archive that cannot be written",
       [&] {
         std::mt19937 random(7);
         std::string noise(256 << 10, '\0');
         for (char& c : noise) c = static_cast<char>(random());
         WriteRaw("SN-1", "20260502.log", noise);
         std::signal(SIGXFSZ, SIG_IGN);
         resize(64 << 10);
       },
       [&] {
         resize(RLIM_INFINITY);
         std::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(env_.rawDir);
    fs::create_directories(env_.dir);
    db().Exec("DELETE FROM telemetry");
    db().Exec("DELETE FROM stats_status");
    db().Exec("DELETE FROM stats_traffic");
    AddRows("SN-1");
    WriteRaw("SN-1", "20260501.log", "one");
    c.arrange();
    const gavel::Error err = backupDeletedNode("SN-1", env_);
    if (c.undo) c.undo();
    EXPECT_TRUE(err);
    for (const char* table : {"telemetry", "stats_status", "stats_traffic"})
      EXPECT_NE(Count(table, "SN-1"), "0") << table;
    EXPECT_TRUE(fs::exists(env_.rawDir / "SN-1" / "20260501.log"));
    if (fs::exists(env_.dir)) {
      EXPECT_EQ(Archives(), std::vector<fs::path>{});
    }
    EXPECT_EQ(OpenUnder(root_), std::vector<std::string>{});
  }
}

// At the moment the rows leave the tables, the archive is whole, closed and on disk. A
// locking read of the first row waits while the backup holds it, so it returns as the backup
// commits; then every row reads in the archive, and the file system holds no block of it that
// is yet to be written (where it cannot tell, only the first is checked).
TEST_F(BackupTest, ArchiveIsOnDiskBeforeTheRowsGo) {
  constexpr int kRows = 5000;
  AddRecords(kRows);
  const std::string first =
      db().Scalar("SELECT MIN(id) FROM telemetry WHERE sn='SN-1'").value_or("");
  auto reader = support::OpenDb(address());
  gavel::Error err;
  std::thread backup([&] { err = backupDeletedNode("SN-1", env_); });
  std::vector<fs::path> archives;
  std::optional<std::uint32_t> flags;
  std::string unread;
  std::size_t archived = 0;
  try {
    for (;;) {
      tabula::Tx tx = reader->BeginTx();
      if (tabula::Query(tx, "SELECT id FROM telemetry WHERE id=? FOR UPDATE", first).Next()) {
        tx.Rollback();  // before the backup reached it: let it pass
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // Committed just now: looked at before anything else.
      archives = Archives();
      if (archives.size() == 1) flags = ExtentFlags(archives[0]);
      break;
    }
    if (archives.size() == 1) {
      const std::vector<support::ZipMember> members = support::ReadZip(archives[0]);
      if (!members.empty()) archived = platform::ParseOwnJson(members[0].data).size();
    }
  } catch (const std::exception& e) {
    unread = e.what();
  }
  backup.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(unread, "");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archived, static_cast<std::size_t>(kRows));
  if (flags) {
    EXPECT_EQ(*flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN), 0u) << *flags;
  }
}

// Two backups of one serial within a second keep both archives whole; a serial that is no
// plain file name never reaches a path as it is.
TEST_F(BackupTest, NamesNeverCollideOrEscape) {
  AddRows("SN-1");
  ASSERT_FALSE(backupDeletedNode("SN-1", env_));
  const fs::path first = env_.dir / "SN-1-20260503_140509.zip";
  const auto size = fs::file_size(first);
  AddRows("SN-1");
  ASSERT_FALSE(backupDeletedNode("SN-1", env_));
  EXPECT_EQ(fs::file_size(first), size);
  EXPECT_EQ(support::ReadZip(env_.dir / "SN-1-20260503_140509-1.zip").size(), 3u);

  WriteRaw("..", "stray.log", "x");  // root_/stray.log
  WriteRaw("a/b", "20260501.log", "x");
  ASSERT_FALSE(backupDeletedNode("..", env_));
  ASSERT_FALSE(backupDeletedNode("a/b", env_));
  EXPECT_TRUE(support::ReadZip(env_.dir / "..-20260503_140509.zip").empty());
  EXPECT_TRUE(support::ReadZip(env_.dir / "a_b-20260503_140509.zip").empty());
  EXPECT_TRUE(fs::exists(root_ / "stray.log"));
  EXPECT_TRUE(fs::exists(env_.rawDir / "a" / "b" / "20260501.log"));
}

// The node goes on sending while its backup runs: new records, and new values of records
// that are being archived. Every row ends in exactly one of the archive and the table, no
// record written is lost, and a record in the table holds the last value written. (A write
// that meets the deletion of its very row may be refused as a deadlock, and is then written
// nowhere.)
TEST_F(BackupTest, RowsWrittenDuringTheBackupEndInTheArchiveOrTheTable) {
  constexpr int kRows = 20000;
  AddRecords(kRows);
  const auto rec = [](const std::string& session, std::int64_t value) {
    telemetry::Rec r;
    r.Val = value;
    r.SN = "SN-1";
    r.Src = "ap";
    r.Key = "rate_up";
    r.Level = "S";
    r.Session = session;
    return r;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  // session -> the values written, in order; the archived records start at 0.
  std::map<std::string, std::vector<std::int64_t>> written;
  std::vector<std::string> failures;
  std::mutex mu;
  std::atomic<int> deadlocks{0};
  const auto commit = [&](const telemetry::Recs& recs) {
    const gavel::Error err = telemetry::Commit(*pool_, recs);
    const std::lock_guard lock(mu);
    if (err && recs.size() == 1 && err.Text().find("Error 1213 ") == 0) {
      ++deadlocks;
      return;
    }
    if (err) {
      failures.push_back(err.Text());
      return;
    }
    for (const telemetry::Rec& r : recs)
      written[r.Session].push_back(std::get<std::int64_t>(r.Val));
  };
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int round = 1; !stop; ++round) {
      telemetry::Recs batch;
      for (int i = 0; i < 8; ++i)
        batch.push_back(rec(platform::Sprintf("n%d-%d", round, i), round));
      commit(batch);
      added += 8;
    }
  });
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 1; !stop; ++round)
        commit({rec(platform::Sprintf("s%d", 1 + (round * 2 + w) % kRows), -round)});
    });
  }
  while (added < 80) std::this_thread::sleep_for(1ms);
  const int before = added;
  const gavel::Error err = backupDeletedNode("SN-1", env_);
  const int during = added - before;
  stop = true;
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(during, 0);
  EXPECT_LT(deadlocks, 20) << "during " << during;

  // session -> (id, value) in either place.
  std::map<std::string, std::pair<std::string, std::string>> archived, kept;
  ASSERT_EQ(Archives().size(), 1u);
  for (const platform::Json& row : platform::ParseJson(support::ReadZip(Archives()[0])[0].data))
    archived[row["session"]] = {row["id"], row["val_n"]};
  for (const support::Row& row :
       db().Query("SELECT session,id,val_n FROM telemetry WHERE sn='SN-1'")) {
    kept[*row[0]] = {*row[1], *row[2]};
  }
  std::set<std::string> ids;
  for (const auto* place : {&archived, &kept}) {
    for (const auto& [session, row] : *place) EXPECT_TRUE(ids.insert(row.first).second) << session;
  }
  for (int i = 1; i <= kRows; ++i) EXPECT_TRUE(archived.contains("s" + std::to_string(i))) << i;
  for (const auto& [session, values] : written) {
    if (const auto it = kept.find(session); it != kept.end()) {
      EXPECT_EQ(it->second.second, std::to_string(values.back())) << session;
      continue;
    }
    const auto it = archived.find(session);
    ASSERT_NE(it, archived.end()) << session;
    const std::int64_t value = std::stoll(it->second.second);
    EXPECT_TRUE(std::find(values.begin(), values.end(), value) != values.end() ||
                (value == 0 && session[0] == 's'))
        << session << " " << value;
  }
}

// A new value of an archived row that is being written when the backup reaches the row is
// archived once it is committed: the backup waits for it rather than archive the value before
// and then delete the row with the new one.
TEST_F(BackupTest, AValueBeingWrittenIsArchivedOnceCommitted) {
  AddRows("SN-1");
  auto writer = support::OpenDb(address());
  tabula::Tx write = writer->BeginTx();
  write.Exec("UPDATE telemetry SET val_n=43 WHERE sn='SN-1' AND session='s1'");
  gavel::Error err;
  std::thread backup([&] { err = backupDeletedNode("SN-1", env_); });
  // The backup's statement that locks the held row stays in the process list until the row
  // is free: the locking read of the chunk, or (were the chunk read without locks) its deletion.
  // The list is the server's: the backups of tests running beside this one are in it too. Only
  // a statement that runs counts: one being prepared shows its text too, and then leaves the
  // list for a moment before it runs.
  const auto waiting = [&] {
    return db().Scalar(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
               "COMMAND='Execute' AND "
               "(INFO LIKE 'SELECT * FROM telemetry WHERE id IN %FOR UPDATE' OR "
               "INFO LIKE 'DELETE FROM telemetry WHERE id IN %')") != "0";
  };
  for (int i = 0; i < 2000 && !waiting(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(waiting());
  write.Commit();
  backup.join();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(Archives().size(), 1u);
  std::string value;
  for (const platform::Json& row : platform::ParseJson(support::ReadZip(Archives()[0])[0].data))
    if (row["session"] == "s1") value = row["val_n"].dump();
  EXPECT_EQ(value, "\"43\"");
  EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM telemetry WHERE sn='SN-1'"), "0");
}

// Many senders at once: every serial gets its backup, and a backup that waits does not hold
// up the others.
TEST_F(BackupTest, WorkerStartsABackupPerSerial) {
  constexpr int kSenders = 8, kEach = 5;
  BackupQueue queue(kBackupQueueEntries);
  BackupWorker worker(queue, [&] { return env_; });

  // A transaction of the test's holds the first serial's rows.
  AddRows("SN-HELD");
  auto holder = support::OpenDb(address());
  tabula::Tx held = holder->BeginTx();
  tabula::FetchRows(held.Query("SELECT id FROM telemetry WHERE sn='SN-HELD' FOR UPDATE"));
  queue.Send("SN-HELD");
  worker.Task().RunPass();

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string sn = "SN-" + std::to_string(s) + "-" + std::to_string(i);
        queue.Send(sn);
      }
    });
  }
  for (int i = 0; i < kSenders * kEach; ++i) worker.Task().RunPass();
  for (std::thread& t : senders) t.join();

  // Every other backup ends (its empty archive is written) while the held one still waits.
  const auto finished = [&] {
    std::size_t n = 0;
    for (const fs::path& a : Archives()) n += fs::file_size(a) == 22;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished() < kSenders * kEach && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished(), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(Count("telemetry", "SN-HELD"), "2");

  held.Rollback();
  worker.Drain();
  EXPECT_EQ(Archives().size(), static_cast<std::size_t>(kSenders * kEach + 1));
  EXPECT_EQ(support::ReadZip(env_.dir / "SN-HELD-20260503_140509.zip").size(), 3u);
  EXPECT_EQ(Count("telemetry", "SN-HELD"), "0");
}

// A burst of deletions takes at most kBackupsAtOnce pooled connections: while that many
// backups wait on locked rows, the next serial waits in the queue; it starts once one ends.
TEST_F(BackupTest, BackupsAtOnceAreBounded) {
  BackupQueue queue(kBackupQueueEntries);
  BackupWorker worker(queue, [&] { return env_; });
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) AddRows("SN-HELD-" + std::to_string(i));
  auto holder = support::OpenDb(address());
  tabula::Tx held = holder->BeginTx();
  tabula::FetchRows(held.Query("SELECT id FROM telemetry WHERE sn LIKE 'SN-HELD-%' FOR UPDATE"));
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) {
    senders.emplace_back([&, i] { queue.Send("SN-HELD-" + std::to_string(i)); });
  }
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) worker.Task().RunPass();
  for (std::thread& t : senders) t.join();

  queue.Send("SN-NEXT");
  std::atomic<bool> passed{false};
  std::thread next([&] {
    worker.Task().RunPass();
    passed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(passed);
  for (const fs::path& a : Archives()) EXPECT_NE(a.filename().string().rfind("SN-NEXT", 0), 0u);

  held.Rollback();
  next.join();
  EXPECT_TRUE(passed);
  worker.Drain();
  EXPECT_EQ(Archives().size(), kBackupsAtOnce + 1);
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) {
    EXPECT_EQ(Count("telemetry", "SN-HELD-" + std::to_string(i)), "0");
  }
}

// Stop ends a pass that waits for a free backup.
TEST_F(BackupTest, StopEndsAPassThatWaitsForABackup) {
  BackupQueue queue(kBackupQueueEntries);
  auto worker = std::make_unique<BackupWorker>(queue, [&] { return env_; });
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) AddRows("SN-HELD-" + std::to_string(i));
  auto holder = support::OpenDb(address());
  tabula::Tx held = holder->BeginTx();
  tabula::FetchRows(held.Query("SELECT id FROM telemetry WHERE sn LIKE 'SN-HELD-%' FOR UPDATE"));
  for (std::size_t i = 0; i < kBackupsAtOnce; ++i) {
    queue.Send("SN-HELD-" + std::to_string(i));
    worker->Task().RunPass();
  }
  std::thread waiting([&] { worker->Task().RunPass(); });
  std::this_thread::sleep_for(100ms);
  std::thread stopper([&] { worker->Stop(); });
  held.Rollback();
  waiting.join();
  stopper.join();
  EXPECT_EQ(Archives().size(), kBackupsAtOnce);
}

}  // namespace
}  // namespace vantor
