#include "gavel/gavel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/proc.h"

namespace {

// Collects report texts in memory.
class MemWriter : public gavel::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class GavelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = std::make_shared<MemWriter>();
    gavel::SetLogWriter(writer);
  }
  void TearDown() override { gavel::SetLogWriter(gavel::Stderr()); }
  std::shared_ptr<MemWriter> writer;
};

std::string Raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const gavel::Failure& f) {
    return f.error().Text();
  }
  return "<no raise>";
}

TEST_F(GavelTest, AssertBooleans) {
  EXPECT_EQ(Raised([] { gavel::Assert(false); }), "assertion failed");
  EXPECT_EQ(Raised([] { gavel::Assert(false, "bad %d%%", 7); }), "bad 7%");
  EXPECT_EQ(Raised([] { gavel::Assert(false, ""); }), "");
  EXPECT_EQ(Raised([] { gavel::Assert(true, "never"); }), "<no raise>");
}

TEST_F(GavelTest, AssertErrors) {
  const gavel::Error real("disk full");
  try {
    gavel::Assert(real, "");
    FAIL();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error(), real);  // the same error, not a new empty one
  }
  EXPECT_EQ(Raised([&] { gavel::Assert(real, "write %s", "x"); }), "write x");
  EXPECT_EQ(Raised([] { gavel::Assert(gavel::Error()); }), "<no raise>");
}

TEST_F(GavelTest, EnsureAndScan) {
  EXPECT_EQ(Raised([] { gavel::Ensure(5); }),
            "gavel:ensure(): last value must be of type bool or error");
  EXPECT_EQ(Raised([] { gavel::Ensure(); }), "gavel:ensure(): missing values");
  EXPECT_EQ(Raised([] { gavel::Ensure(5, false); }), "ensure not ok");
  EXPECT_EQ(gavel::Ensure(true).size(), 0u);

  auto vals = gavel::Ensure(5, true);
  ASSERT_EQ(vals.size(), 1u);
  double d = 0;
  vals.Scan(d);  // converts between numeric types
  EXPECT_EQ(d, 5.0);

  auto two = gavel::Ensure(std::int64_t{42}, std::string("x"), gavel::Error());
  std::int32_t n = 0;
  std::string s;
  two.Scan(n, s);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(s, "x");

  EXPECT_EQ(Raised([&] { vals.Scan(d, s); }), "gavel:vals.scan(): number of arguments mismatch");
  int a = 0;
  int b = 0;
  EXPECT_EQ(Raised([&] { two.Scan(a, b); }), "gavel:vals.scan(): argument type mismatch");
  EXPECT_EQ(a, 42);  // pairs before the failing one are written
}

TEST_F(GavelTest, EnsureRaisesTheErrorItself) {
  const gavel::Error e("no row");
  try {
    gavel::Ensure(1, e);
    FAIL();
  } catch (const gavel::Failure& f) {
    EXPECT_EQ(f.error(), e);
  }
}

TEST_F(GavelTest, CatchHandlers) {
  // A handler that swallows everything: normal end, nothing reported.
  auto err =
      gavel::Catch([] { gavel::Raise("boom"); }, [](gavel::Error) { return gavel::Error(); });
  EXPECT_FALSE(err);
  EXPECT_TRUE(writer->texts.empty());

  // The handler is called also when nothing was raised.
  bool called = false;
  gavel::Catch([] {},
               [&](gavel::Error e) {
                 called = true;
                 EXPECT_FALSE(e);
                 return e;
               });
  EXPECT_TRUE(called);

  // An error variable keeps the routine's own result when nothing was raised.
  gavel::Error result("own");
  gavel::Catch([] {}, result);
  EXPECT_EQ(result.Text(), "own");
  gavel::Catch([] { throw std::runtime_error("std failure"); }, result);
  EXPECT_EQ(result.Text(), "std failure");
}

__attribute__((noinline)) void RaisingRoutine() { gavel::Raise("plain text 100%s"); }

TEST_F(GavelTest, ReportCarriesRaisePointStack) {
  ASSERT_EQ(gavel::ReportLevel(), 2);
  gavel::Error result;
  gavel::Catch([] { RaisingRoutine(); }, result);
  EXPECT_EQ(result.Text(), "plain text 100%s");
  ASSERT_EQ(writer->texts.size(), 1u);
  const std::string& report = writer->texts[0];
  // The text unchanged (a per-cent sign is not re-interpreted), then "- " stack lines.
  ASSERT_EQ(report.rfind("plain text 100%s\n- (", 0), 0u) << report;
  EXPECT_NE(report.find("RaisingRoutine"), std::string::npos) << report;
  EXPECT_EQ(report.find("gavel::"), std::string::npos) << report;  // own frames left out
  EXPECT_EQ(report.back(), '\n');
}

TEST_F(GavelTest, StackOfAThreadEndsAtItsOwnCode) {
  std::thread t([] { gavel::Catch([] { RaisingRoutine(); }); });
  t.join();
  ASSERT_EQ(writer->texts.size(), 1u);
  const std::string& report = writer->texts[0];
  EXPECT_NE(report.find("RaisingRoutine"), std::string::npos) << report;
  // Every frame is the program's own, named by its function. Frames are compared by their
  // function names, since the checkout's path may hold any of these words.
  for (const char* outside : {") start_thread", ") clone", ") __clone", "libc.so", "libstdc++"}) {
    EXPECT_EQ(report.find(outside), std::string::npos) << outside << "\n" << report;
  }
  EXPECT_EQ(report.find(") \n"), std::string::npos) << report;
}

// Reports from many new threads at once: one symboliser serves them all, and each gets the
// lines a thread alone gets.
TEST_F(GavelTest, ThreadsShareOneSymboliser) {
  const auto reports = [](int n) {
    for (int i = 0; i < n; ++i) gavel::Catch([] { RaisingRoutine(); });
  };
  std::thread(reports, 1).join();
  ASSERT_EQ(writer->texts.size(), 1u);
  const std::string alone = writer->texts[0];
  const int mapped = support::ProgramMappings(::getpid());
  ASSERT_GT(mapped, 0);

  constexpr int kThreads = 16;
  constexpr int kReports = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(reports, kReports);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(support::ProgramMappings(::getpid()), mapped);
  ASSERT_EQ(writer->texts.size(), 1u + kThreads * kReports);
  for (const std::string& text : writer->texts) ASSERT_EQ(text, alone);
}

TEST_F(GavelTest, ReportLevels) {
  gavel::SetLogWriter(nullptr);
  EXPECT_EQ(gavel::ReportLevel(), 0);
  gavel::Error result;
  gavel::Catch([] { gavel::Raise("quiet"); }, result);
  EXPECT_EQ(result.Text(), "quiet");  // still stopped and stored without a writer
  gavel::SetLogWriter(gavel::Stderr());
  EXPECT_EQ(gavel::ReportLevel(), 1);
  gavel::SetLogWriter(writer);
  EXPECT_EQ(gavel::ReportLevel(), 2);
}

TEST_F(GavelTest, LogAppendsOneNewline) {
  gavel::Log("a %d", 1);
  gavel::Log("b\n");
  gavel::Log("100%");
  EXPECT_EQ(writer->texts, (std::vector<std::string>{"a 1\n", "b\n", "100%!(NOVERB)\n"}));
}

}  // namespace
