// The CSV writer: the bytes of every quoting case, and what reaches the sink when.
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::csv::Writer;

// The bytes of the records written and flushed.
std::string Csv(const std::vector<std::vector<std::string_view>>& records) {
  std::string out;
  Writer w([&out](std::string_view b) { out += b; });
  for (const auto& r : records) w.Write(r);
  w.Flush();
  return out;
}

TEST(CsvWriterTest, QuotesWhatANaiveReaderWouldSplitOrTrim) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"sn", "src", "prop"}, "sn,src,prop\r\n"},
      {{"", "a", ""}, ",a,\r\n"},
      {{}, "\r\n"},
      {{"10.0.0.1"}, "10.0.0.1\r\n"},
      {{"-31,-40"}, "\"'-31,-40\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"\""}, "\"\"\"\"\r\n"},
      {{"a\nb"}, "\"a\r\nb\"\r\n"},
      {{"a\r\nb"}, "\"a\r\nb\"\r\n"},
      {{"a\rb"}, "\"a\r\nb\"\r\n"},
      {{"a\r\rb\n"}, "\"a\r\n\r\nb\r\n\"\r\n"},
      {{" lead"}, "\" lead\"\r\n"},
      {{"\tlead"}, "'\tlead\r\n"},
      {{"\vlead"}, "\"\vlead\"\r\n"},
      {{"\u3000全角"}, "\"\u3000全角\"\r\n"},
      {{"\u00a0nbsp"}, "\"\u00a0nbsp\"\r\n"},
      {{"trail "}, "trail \r\n"},
      {{"in side"}, "in side\r\n"},
      {{"中文"}, "中文\r\n"},
      {{"\xff bad"}, "\xff bad\r\n"},
      {{"x", "y,z"}, "x,\"y,z\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Csv({c.fields}), c.want) << c.want;
}

// A text that a spreadsheet would run as a formula shows as text; numbers stay numbers.
TEST(CsvWriterTest, FormulaLikeTextsGetAQuoteInFront) {
  struct Case {
    std::string_view field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"=1+1", "'=1+1"},
      {"+1+1", "'+1+1"},
      {"-1+1", "'-1+1"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r\n=1\""},
      {"=", "'="},
      {"-", "'-"},
      {"+", "'+"},
      {"-.", "'-."},
      {"-1e", "'-1e"},
      {"-0x10", "'-0x10"},
      {"-80", "-80"},
      {"+5", "+5"},
      {"-1.5", "-1.5"},
      {"-.5", "-.5"},
      {"-2.", "-2."},
      {"-2e3", "-2e3"},
      {"+1.5E-3", "+1.5E-3"},
      {"1=1", "1=1"},
      {"a-b", "a-b"},
      {" =1", "\" =1\""},
      {"'=1", "'=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Csv({{c.field, "x"}}), c.want + ",x\r\n") << c.field;
}

TEST(CsvWriterTest, BuffersWholeRecordsUpToTheBufferSize) {
  std::vector<std::string> chunks;
  Writer w([&chunks](std::string_view b) { chunks.emplace_back(b); }, 16);
  w.Write({"aaaa", "bbbb"});  // 11 bytes
  EXPECT_TRUE(chunks.empty());
  w.Write({"cc"});  // 4 more would make 15
  EXPECT_TRUE(chunks.empty());
  w.Write({"dd"});  // 19 would overflow: the first two go
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "aaaa,bbbb\r\ncc\r\n");
  const std::string longer(20, 'x');
  w.Write({longer});  // longer than the buffer: after the pending bytes, on its own
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1], "dd\r\n");
  EXPECT_EQ(chunks[2], longer + "\r\n");
  w.Flush();
  EXPECT_EQ(chunks.size(), 3u);  // nothing pending
  w.Write({"e"});
  w.Flush();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[3], "e\r\n");
}

TEST(CsvWriterTest, DefaultBufferIs4096BytesAndSinkFailuresPassThrough) {
  std::vector<std::size_t> sizes;
  Writer w([&sizes](std::string_view b) { sizes.push_back(b.size()); });
  const std::string field(98, 'v');  // 100-byte records
  for (int i = 0; i < 100; ++i) w.Write({field});
  w.Flush();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 4000, 2000}));

  int calls = 0;
  Writer failing([&calls](std::string_view) {
    ++calls;
    throw std::runtime_error("broken pipe");
  });
  failing.Write({"a"});
  EXPECT_THROW(failing.Flush(), std::runtime_error);
  failing.Flush();  // the failed bytes are not sent again
  EXPECT_EQ(calls, 1);
}

}  // namespace
