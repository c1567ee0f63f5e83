// How an indicator's reading reaches the wire: a byte stream is copied raw with its content
// type, JSON goes into the reply envelope.
#include "vantor/inspect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/recorder.h"

namespace vantor {
namespace {

// Hands out text in pieces of at most step bytes; fails once failAfter bytes are out.
class TextReader final : public tiller::Reader {
 public:
  // With the default failAfter of npos, at_ can never reach the limit, so the reader ends
  // normally.
  TextReader(std::string text, std::size_t step, std::size_t failAfter = std::string::npos)
      : text_(std::move(text)), step_(step), failAfter_(failAfter) {}
  std::size_t Read(char* buf, std::size_t n) override {
    // The limit is checked only on entry, before copying: with step 4 and failAfter 8, two calls
    // hand out 4 bytes each and the third throws.
    if (at_ >= failAfter_) throw std::runtime_error("disk gone");
    // at_ never passes the text's size, so the subtraction cannot wrap; once the text is used up,
    // k is 0, which marks the end of the stream.
    const std::size_t k = std::min({n, step_, text_.size() - at_});
    text_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t step_, failAfter_, at_ = 0;
};

inspect::Reading Stream(std::shared_ptr<tiller::Reader> reader, std::string type) {
  return {std::move(reader), std::move(type)};
}

TEST(InspectAnswer, StreamsAreCopiedRawWithTheirContentType) {
  const std::string big(100000, 'x');
  // The explicit length 4 keeps the zero byte in front of "end", so a copy that treated the body
  // as a C string would lose the tail.
  const struct {
    std::string type, wantType, body;
  } cases[] = {
      {"", "application/octet-stream", big + std::string("\0end", 4)},
      {"text/csv", "text/csv", "a,b\n"},
      {"", "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    platform::http::Recorder w;
    // Pieces of at most 7000 bytes make the 100004-byte body take at least 15 reads, so one read
    // cannot pass for the whole copy.
    const tiller::ActionResult r =
        inspect::Answer(Stream(std::make_shared<TextReader>(c.body, 7000), c.type), w);
    EXPECT_TRUE(r.IsDone()) << c.type;
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), c.wantType);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(InspectAnswer, AFailedCopyIsRaisedAfterWhatWasSent) {
  platform::http::Recorder w;
  EXPECT_THROW(inspect::Answer(Stream(std::make_shared<TextReader>("0123456789", 4, 8), ""), w),
               std::runtime_error);
  EXPECT_EQ(w.Body(), "01234567");
}

TEST(InspectAnswer, JsonBecomesTheReplysData) {
  platform::http::Recorder w;
  tiller::ActionResult r = inspect::Answer({platform::Json{{"a", 1}}, "text/csv"}, w);
  ASSERT_NE(r.GetReply(), nullptr);
  EXPECT_EQ(r.GetReply()->Code, 200);
  EXPECT_EQ(std::get<platform::Json>(r.GetReply()->Data), (platform::Json{{"a", 1}}));
  // Nothing has been written to the recorder: for JSON the reply travels in the returned result.
  EXPECT_FALSE(w.WroteHeader());
}

}  // namespace
}  // namespace vantor
