/*
 * Feeds text to osprey's writer in pieces and compares the records that reach the fixture's
 * Capture handler. The writer holds an unfinished line until its newline arrives, so a record may
 * stem from several Write calls. Expected texts can start with the fixed kHead because the fixture
 * stops the clock at kT0.
 */
#include "osprey/writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace osprey_test {
namespace {

using Writer = LogFixture;

TEST_F(Writer, EveryCompleteLineIsOneRecord) {
  const auto w = osprey::NewWriter();
  w->Write("a\nb");
  EXPECT_EQ(capture_->Texts(), (std::vector<std::string>{kHead + std::string("a\n")}));
  // The first newline completes the held b, the second makes an empty record, and the third ends
  // c. With no attribute x, the placeholder stays as written.
  w->Write("\n\nc {{x}}\n");
  EXPECT_EQ(capture_->Texts(), (std::vector<std::string>{
                                   kHead + std::string("a\n"),
                                   kHead + std::string("b\n"),
                                   kHead + std::string("\n"),
                                   kHead + std::string("c {{x}}\n"),
                               }));
}

TEST_F(Writer, DebugOnlyWriterConsumesLinesWhileDebugIsOff) {
  const auto w = osprey::NewWriter(osprey::WithWriterDebugMode(true));
  // Debug mode counts when a line is completed: "dropped" ends while it is off and is lost, but
  // "pending" is still held and comes out whole later.
  w->Write("dropped\npending");
  osprey::Debug(true);
  w->Write(" line\n");
  EXPECT_EQ(capture_->Texts(), (std::vector<std::string>{kHead + std::string("pending line\n")}));
}

TEST_F(Writer, FixedAttributesApplyToEveryLine) {
  osprey::Attrs attrs;
  attrs.emplace("basename", osprey::Value("api.log"));
  attrs.emplace("who", osprey::Value("recorder"));
  const auto w = osprey::NewWriter(osprey::WithWriterTrace(1), osprey::WithWriterAttrs(attrs));
  // The first line uses up who in its placeholder, so only the second lists it below the text.
  w->Write("one {{who}}\ntwo\n");
  const auto texts = capture_->Texts();
  ASSERT_EQ(texts.size(), 2u);
  const std::string one = kHead + std::string("one recorder\n  basename: api.log\n  callstack:\n");
  const std::string two =
      kHead + std::string("two\n  basename: api.log\n  who: recorder\n  callstack:\n");
  // Only the beginning is compared, since the stack lines after it depend on the build.
  EXPECT_EQ(texts[0].substr(0, one.size()), one) << texts[0];
  EXPECT_EQ(texts[1].substr(0, two.size()), two) << texts[1];
}

// Each line of a failure report becomes a record of its own.
TEST_F(Writer, ReportsOfGavelBecomeRecords) {
  gavel::SetLogWriter(osprey::NewWriter());
  EXPECT_EQ(gavel::ReportLevel(), 2);
  const gavel::Error err = gavel::Catch([] { gavel::Raise("disk 100% full"); });
  // Put back before the checks, because a failing ASSERT leaves the test at once.
  gavel::SetLogWriter(gavel::Stderr());
  EXPECT_EQ(err.Text(), "disk 100% full");
  const auto texts = capture_->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], kHead + std::string("disk 100% full\n"));
  const std::string frame = kHead + std::string("- (");
  EXPECT_EQ(texts[1].substr(0, frame.size()), frame) << texts[1];
  bool raise_point = false;
  for (const auto& t : texts) {
    raise_point = raise_point || HasOwnFrame(t, "writer_test.cpp", "ReportsOfGavelBecomeRecords");
  }
  EXPECT_TRUE(raise_point);
}

TEST_F(Writer, ConcurrentWritersKeepLinesWhole) {
  const auto w = osprey::NewWriter();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 100; ++i) w->Write("line " + std::to_string(t) + "\n");
    });
  // Destroying the jthreads joins them, so all 400 writes are done before the texts are read.
  threads.clear();
  const auto texts = capture_->Texts();
  ASSERT_EQ(texts.size(), 400u);
  // Seven characters are "line ", a one-digit thread number and the newline; mixed lines would
  // differ in length.
  for (const auto& text : texts) EXPECT_EQ(text.size(), std::string(kHead).size() + 7) << text;
}

}  // namespace
}  // namespace osprey_test
