/*
 * Checks the bytes a Reply turns into and how it is read back. An enveloped reply goes out as
 * indented JSON under status 200 with its code inside the body; a raw one puts the code on the
 * status line, the message in a header, and the data, or else the message, in the body. The fixed
 * envelope fields are shared by the whole process: the suite sets them before its first test, and
 * the fixture's final test adds one, which would change the bytes expected by EnvelopeBytes if it
 * ran earlier.
 */
#include "tiller/reply.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/http/response_writer.h"

namespace {

using platform::Json;
using tiller::Reply;

// Records what a reply writes, without a socket.
class Capture : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Headers() override { return header; }
  // The first status wins and later ones are dropped, so a reply that sets it twice shows its
  // first choice.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // Writing a body before any status implies 200, as an HTTP response writer commonly does.
  void Write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
  }
  bool WroteHeader() const override { return status != 0; }
  int Status() const override { return status; }

  platform::http::Header header;
  // Zero doubles as "nothing written yet", which WroteHeader relies on.
  int status = 0;
  std::string body;
};

class ReplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The "code" given here is a trap: the expected bodies show each reply's own code, not 999.
    tiller::FixedReplyFields({{"service", "vantor"}, {"version", "V1.0.abc"}, {"code", 999}});
  }
};

TEST_F(ReplyTest, EnvelopeBytes) {
  struct Case {
    Reply reply;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({Reply(404),
                   "{\n    \"code\": 404,\n    \"service\": \"vantor\",\n"
                   "    \"version\": \"V1.0.abc\"\n}\n"});
  // An empty string is still data, so the key appears; the 404 above has no data and omits it.
  cases.push_back({Reply(200).WithData(Json("")),
                   "{\n    \"code\": 200,\n    \"data\": \"\",\n    \"service\": \"vantor\",\n"
                   "    \"version\": \"V1.0.abc\"\n}\n"});
  cases.push_back({Reply(200).WithData(Json()),  // a list never filled
                   "{\n    \"code\": 200,\n    \"data\": null,\n    \"service\": \"vantor\",\n"
                   "    \"version\": \"V1.0.abc\"\n}\n"});
  cases.push_back({Reply(400).WithData(Json::array()).WithHelp("bad <%s> & %d", "x", 5),
                   "{\n    \"code\": 400,\n    \"data\": [],\n"
                   "    \"mesg\": \"bad \\u003cx\\u003e \\u0026 5\",\n"
                   "    \"service\": \"vantor\",\n    \"version\": \"V1.0.abc\"\n}\n"});
  for (auto& c : cases) {
    Capture w;
    c.reply.Emit(w);
    EXPECT_EQ(w.status, 200);  // whatever the code
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ReplyTest, ErrorTexts) {
  EXPECT_EQ(Reply(404).Error(), "HTTP/404 Not Found");
  EXPECT_EQ(Reply(404).WithHelp("no such %s", "node").Error(), "HTTP/404 no such node");
  // 799 has no standard phrase and no help was given, so the text ends after the number.
  EXPECT_EQ(Reply(799).Error(), "HTTP/799");
  // An argument text with a per-cent sign is not re-interpreted.
  EXPECT_EQ(Reply(500).WithHelp("%s", "50%d").Mesg(), "50%d");
}

TEST_F(ReplyTest, RawForms) {
  {
    Capture w;
    Reply r = tiller::RawReply(404).WithHelp("gone");
    r.Emit(w);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header.Get("X-Tiller-Mesg"), "gone");
    // Without data the message doubles as the body.
    EXPECT_EQ(w.body, "gone");
  }
  {
    Capture w;
    // A raw body is the string's content, without the quotes that JSON would add.
    Reply r = tiller::RawReply(200).WithData(Json("bytes"));
    r.Emit(w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/octet-stream");
    // With no message the header is left out, not sent empty.
    EXPECT_FALSE(w.header.Has("X-Tiller-Mesg"));
    EXPECT_EQ(w.body, "bytes");
  }
  {
    // A message that is not UTF-8 travels as base64; CR/LF never reach a header value.
    Capture w;
    tiller::RawReply(500).WithHelp("\xff\xfe").Emit(w);
    // The bytes FF FE are 16 one-or-zero bits cut into sixes: 63, 63 and 56 (1110 padded with 00),
    // which base64 spells "/", "/" and "4", then "=" as padding.
    EXPECT_EQ(w.header.Get("X-Tiller-Mesg"), "//4=");
    Capture w2;
    tiller::RawReply(500).WithHelp("a\r\nSet-Cookie: x=1").Emit(w2);
    // A line break inside the value would end it and make the rest a header of its own.
    EXPECT_EQ(w2.header.Get("X-Tiller-Mesg").find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(w2.header.Has("Set-Cookie"));
  }
  // Raw data has to be a string, and a number is refused already by WithData, before anything is
  // emitted.
  EXPECT_THROW(tiller::RawReply(200).WithData(Json(5)), gavel::Failure);
  EXPECT_EQ(tiller::RawReply(400).WithHelp("m").WithMimeType("text/csv").MarshalJSON(),
            R"({"code":400,"raw":true,"mesg":"m","mime":"text/csv"})");
  // The JSON form of a raw reply describes it but leaves its data out.
  EXPECT_EQ(tiller::RawReply(200).WithData(Json("never listed")).MarshalJSON(),
            R"({"code":200,"raw":true})");
}

TEST_F(ReplyTest, ReadBack) {
  Reply r(0);
  r.WithHelp("kept");
  // A false result means success. The code 200.9 is cut to 200, and a mesg that is not a string
  // leaves the earlier "kept" in place.
  EXPECT_FALSE(r.UnmarshalJSON(R"({"code":200.9,"mesg":5,"data":{"a":[1,2]}})"));
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Mesg(), "kept");
  EXPECT_EQ(std::get<Json>(r.Data)["a"][1], 2);

  // An absent "data" stays absent, a null one is kept.
  Reply absent(0);
  absent.WithData(Json("old"));
  EXPECT_FALSE(absent.UnmarshalJSON(R"({"code":404})"));
  // Two kinds of nothing are kept apart: monostate means no "data" key, a Json null means the key
  // was there with null.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(absent.Data));
  EXPECT_EQ(absent.MarshalJSON().find("data"), std::string::npos) << absent.MarshalJSON();
  EXPECT_EQ(absent.Error(), "HTTP/404 Not Found");
  Reply null(0);
  EXPECT_FALSE(null.UnmarshalJSON(R"({"code":200,"data":null})"));
  ASSERT_TRUE(std::holds_alternative<Json>(null.Data));
  EXPECT_TRUE(std::get<Json>(null.Data).is_null());

  // The 7 is a marker: after four refused inputs it must still be the code.
  Reply bad(7);
  EXPECT_EQ(bad.UnmarshalJSON(R"({"mesg":"x"})").Text(),
            "reply.Unmarshal: code missing or invalid");
  EXPECT_EQ(bad.UnmarshalJSON(R"({"code":null})").Text(),
            "reply.Unmarshal: code missing or invalid");
  EXPECT_TRUE(bad.UnmarshalJSON("[1]"));
  EXPECT_TRUE(bad.UnmarshalJSON("not json"));
  EXPECT_EQ(bad.Code, 7);
}

// Last: it adds a fixed field for the rest of the process.
TEST_F(ReplyTest, EnvelopeKeysInByteOrderWithRecordsInDeclaredOrder) {
  tiller::FixedReplyFields({{"environ", "test"}});
  Json rec = Json::object();
  // "name" goes in before "id" so that sorting would show: the envelope's own keys are sorted, the
  // record inside keeps its order of insertion.
  rec["name"] = "n";
  rec["id"] = 7;
  std::string text = Reply(200).WithData(rec).WithHelp("ok").MarshalJSON();
  EXPECT_EQ(text, R"({"code":200,"data":{"name":"n","id":7},"environ":"test","mesg":"ok",)"
                  R"("service":"vantor","version":"V1.0.abc"})");
}

TEST(KeyAndSegment, Cases) {
  EXPECT_EQ(tiller::Key("  Ident \t"), "ident");
  // Runs of blank lines separate paragraphs. "  two" keeps its indent because "one" above it has
  // none, while "three" and "four" both lose theirs.
  const auto paras = tiller::internal::Segment("one\n  two\n\n\n  three\n  four  ");
  EXPECT_EQ(paras, (std::vector<std::string>{"one\n  two", "three\nfour"}));
  // A CR before the line feed is dropped along with the indent.
  EXPECT_EQ(tiller::internal::Segment("title\n\n\t\ta\r\n\t\tb\n\t\tc\n"),
            (std::vector<std::string>{"title", "a\nb\nc"}));
}

}  // namespace
