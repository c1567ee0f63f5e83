/*
 * Checks the exact text written for a log record: the message with its placeholders filled in,
 * then the remaining pairs sorted by key, then a call stack if one was asked for. Tests log
 * through Log or a debugger into the fixture's capture and mostly compare the whole record, head
 * included. Handler, trace level and debug mode are process-wide, so a test that needs an empty
 * capture in mid-course installs a new one with Setup.
 */
#include "osprey/log.h"

#include <gtest/gtest.h>

#include "support.h"

namespace osprey_test {
namespace {

using osprey::Log;
using osprey::Value;

using RecordText = LogFixture;

TEST_F(RecordText, LayoutIsByteExact) {
  // Pairs used by a placeholder (cnt, net) are not listed again, and a placeholder without a pair
  // stays as written. Keys sort by byte, so Zeta comes before alpha. The 20 bytes make one dump
  // row of 16 and one of 4, with the line feed shown as a dot.
  Log("saved {{cnt}} nodes of {{net}} in {{missing}}", "cnt", 3, "net", "n1", "Zeta", 1.5, "alpha",
      "x\ny", "bytes", Value::BytesOf("0123456789abcdefXYZ\n"), "on", true);
  EXPECT_EQ(Only(), std::string(kHead) +
                        "saved 3 nodes of n1 in {{missing}}\n"
                        "  Zeta: 1.5\n"
                        "  alpha: |\n"
                        "    x\n"
                        "    y\n"
                        "  bytes: |\n"
                        "    00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  "
                        "|0123456789abcdef|\n"
                        "    00000010  58 59 5a 0a                                       "
                        "|XYZ.|\n"
                        "  on: true\n");
}

TEST_F(RecordText, MessagesAndPairs) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*log)();
    std::string body;  // the record after its head
  };
  // Rules behind the less obvious rows: a value with a line feed turns the message into an
  // indented block; a last key without a value is dropped; a key that is not text is replaced by
  // !BADKEY and ends the list, so a: 1 after it is lost. A text under trace is taken out of the
  // record even if it is no level, while a bytes value stays an ordinary pair. A callstack text
  // goes last, even after z.
  const Case cases[] = {
      {"placeholder", [] { Log("removed {{cnt}} expired tokens", "cnt", 3); },
       "removed 3 expired tokens\n"},
      {"repeated placeholder", [] { Log("{{a}}-{{a}}", "a", "x"); }, "x-x\n"},
      {"bytes placeholder", [] { Log("key {{k}}", "k", Value::BytesOf("\x01\xab")); },
       "key 01ab\n"},
      {"lines placeholder", [] { Log("[{{k}}]", "k", "a\nb"); }, "|\n  [a\n  b]\n"},
      {"non-text placeholder stays", [] { Log("at {{t}}", "t", Value::RefTo<int>(nullptr)); },
       "at {{t}}\n"},
      {"odd last element", [] { Log("m", "a", 1, "b"); }, "m\n  a: 1\n"},
      {"bad key ends the pairs", [] { Log("m", 5, "x", "a", 1); }, "m\n  !BADKEY: \n"},
      {"no-value key", [] { Log("m", nullptr, "x"); }, "m\n  !BADKEY: \n"},
      {"nil values", [] { Log("m", "v", nullptr, "r", Value::RefTo<int>(nullptr)); },
       "m\n  r: <nil>\n  v: <nil>\n"},
      {"reference read when written",
       [] {
         // Static, so the referenced value exists whenever the record is written.
         static const double d = 0.25;
         Log("m", "r", Value::RefTo(&d));
       },
       "m\n  r: 0.25\n"},
      {"later pair wins", [] { Log("m", "a", 1, "a", 2); }, "m\n  a: 2\n"},
      {"trailing line feed", [] { Log("done\n"); }, "done\n"},
      {"CR LF lines", [] { Log("first\r\nsecond"); }, "|\n  first\n  second\n"},
      {"tab", [] { Log("a\tb"); }, "a b\n"},
      {"empty message", [] { Log(""); }, "\n"},
      {"byte order of keys", [] { Log("m", "b", 1, "B", 2, "a", 3, "_", 4); },
       "m\n  B: 2\n  _: 4\n  a: 3\n  b: 1\n"},
      {"trace that is no level", [] { Log("m", "trace", "x"); }, "m\n"},
      {"non-text trace stays", [] { Log("m", "trace", Value::BytesOf("")); },
       "m\n  trace: |\n    \n"},
      {"caller's callstack text", [] { Log("m", "callstack", "elsewhere", "z", 1); },
       "m\n  z: 1\n  callstack: elsewhere\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier records out of the comparison.
    capture_ = std::make_shared<Capture>();
    osprey::Setup(capture_);
    c.log();
    EXPECT_EQ(Only(), kHead + c.body) << c.name;
  }
}

TEST_F(RecordText, TraceAttributeAddsCallStackLast) {
  Log("m", "trace", 2, "zz", "last key");
  const std::string text = Only();
  const std::string start = std::string(kHead) + "m\n  zz: last key\n  callstack:\n  - (";
  // Only the fixed start is compared, since the frames after it depend on the build. The trace
  // pair itself is not printed.
  ASSERT_EQ(text.substr(0, start.size()), start) << text;
  // The stack starts at the code that logged, not inside the logging library.
  EXPECT_TRUE(HasOwnFrame(text, "log_test.cpp", "TraceAttributeAddsCallStackLast_Test::TestBody"))
      << text;
  EXPECT_EQ(text.find(") osprey::"), std::string::npos) << text;
  EXPECT_EQ(text.find(" osprey::Log"), std::string::npos) << text;
}

TEST_F(RecordText, TraceLevelOneGivesTheLoggingLine) {
  osprey::Trace(7);  // stored as 2
  EXPECT_EQ(osprey::TraceLevel(), 2u);
  osprey::Trace(1);
  Log("m");
  const std::string text = Only();
  const auto block = text.find("  callstack:\n  - (");
  ASSERT_NE(block, std::string::npos) << text;
  // The heading and its line feed take 13 characters, so offset 14 lies inside the first stack
  // line. If the first line feed found from there is also the last character, there is just one
  // such line.
  const std::string line = text.substr(block + 14);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one stack line: " << text;
  EXPECT_TRUE(HasOwnFrame(text, "log_test.cpp", "TraceLevelOneGivesTheLoggingLine_Test::TestBody"))
      << text;
  // A record may lower the level for itself.
  capture_ = std::make_shared<Capture>();
  osprey::Setup(capture_);
  Log("m", "trace", "0");
  EXPECT_EQ(Only(), std::string(kHead) + "m\n");
}

TEST_F(RecordText, DebuggersWriteOnlyInDebugModeWithTheirBaseName) {
  // Both debuggers are made before debug mode is switched on, so the later output shows that the
  // mode is read at each call, not at creation.
  const auto ws = osprey::NewDebugger(osprey::WithBaseName("websocket.log"));
  const auto plain = osprey::NewDebugger();
  ws("hidden");
  plain("hidden");
  osprey::Dbg("hidden");
  EXPECT_TRUE(capture_->Texts().empty());

  osprey::Debug(true);
  ws("open {{id}}", "id", 7);
  ws("closed", "basename", "other.log");  // a pair replaces the fixed value for its record
  ws("again");
  plain("plain");
  osprey::Dbg("dbg", "k", "v");
  EXPECT_EQ(capture_->Texts(), (std::vector<std::string>{
                                   kHead + std::string("open 7\n  basename: websocket.log\n"),
                                   kHead + std::string("closed\n  basename: other.log\n"),
                                   kHead + std::string("again\n  basename: websocket.log\n"),
                                   kHead + std::string("plain\n"),
                                   kHead + std::string("dbg\n  k: v\n"),
                               }));
}

TEST_F(RecordText, DebuggerFixedAttributes) {
  osprey::Debug(true);
  osprey::Attrs attrs;
  attrs.emplace("basename", Value("from-attrs"));
  attrs.emplace("n", Value(5));  // fixed values stay unconverted: not a text, written empty
  // The basename in attrs replaces the one from WithBaseName.
  const auto dbg = osprey::NewDebugger(osprey::WithBaseName("b.log"), osprey::WithTrace(0),
                                       osprey::WithAttrs(attrs));
  dbg("m");
  EXPECT_EQ(Only(), std::string(kHead) + "m\n  basename: from-attrs\n  n: \n");
}

TEST_F(RecordText, WithoutHandlerRecordsGoToStandardError) {
  osprey::Setup(nullptr);
  ::testing::internal::CaptureStderr();
  Log("to stderr", "basename", "x.log");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(kHead) + "to stderr\n  basename: x.log\n");
}

TEST_F(RecordText, SetupHandsTheErrorBack) {
  const gavel::Error err("no dir");
  // The error passes through unchanged and the handler given with it is still installed, here
  // none.
  EXPECT_EQ(osprey::Setup(nullptr, err), err);
  EXPECT_EQ(osprey::InstalledHandler(), nullptr);
  EXPECT_FALSE(osprey::Setup(capture_));
  EXPECT_EQ(osprey::InstalledHandler(), capture_);
}

TEST_F(RecordText, UtcRecordsEndInZ) {
  // The same instant as in the usual head: 14:07:09 at +0800 is 06:07:09 in UTC, written with Z
  // instead of an offset.
  SetZone("UTC0");
  Log("m");
  EXPECT_EQ(Only(), "- 20240305_060709.123Z: m\n");
}

}  // namespace
}  // namespace osprey_test
