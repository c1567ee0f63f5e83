/*
 * Checks stream encryption by decoding the output with a separate decoder, by comparing it with a
 * published OFB vector and by reading it in awkward chunk sizes. A stream is a 4-byte header, a
 * 16-byte IV, ciphertext as long as the plaintext and a 16-byte MAC. The SOEncrypt and S3Encrypt
 * functions write the header and take the rest from EncryptReader, which is why tests that use the
 * reader directly see 4 bytes less. Passing an IV callback to Init makes the output repeatable;
 * the other tests let the code draw its own IV.
 */
#include "nimbus/crypt.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nimbus/ident.h"
#include "support/capture.h"
#include "support/stream/decode.h"

namespace {

using nimbus::KeyTable;
using nimbus::ReadResult;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view hex) {
  Bytes out;
  // This has to be an EXPECT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(nimbus::HexDecode(hex, out)) << hex;
  return out;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The value wraps at 256: index 36 gives 255 and index 37 gives 6. Longer patterns therefore
  // also contain zero bytes, the first at index 219, so code that treated the data as a C string
  // would cut it short.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Hands out planned reads: each step gives that many bytes (or fails); the end comes on its
// own empty read unless eofWithData.
class PlannedReader final : public nimbus::Reader {
 public:
  PlannedReader(std::string data, std::deque<std::size_t> steps, bool eofWithData)
      : data_(std::move(data)), steps_(std::move(steps)), eofWithData_(eofWithData) {}
  std::string failWith;  // failure after the planned steps instead of the end

  ReadResult Read(std::span<std::uint8_t> buf) override {
    if (steps_.empty()) {
      if (!failWith.empty()) return {0, false, gavel::Error(failWith)};
      return {0, true, {}};
    }
    // A step that is larger than the buffer or the remaining data is cut down and still used up;
    // its remainder is not carried over to the next read.
    const std::size_t n = std::min({steps_.front(), buf.size(), data_.size() - pos_});
    steps_.pop_front();
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    // With a failure planned, the end is not announced along with the last data, so the caller
    // reads again and meets the failure.
    const bool eof = eofWithData_ && steps_.empty() && failWith.empty();
    return {n, eof, {}};
  }

 private:
  std::string data_;
  std::deque<std::size_t> steps_;
  bool eofWithData_;
  std::size_t pos_ = 0;
};

class FailingWriter final : public nimbus::Writer {
 public:
  explicit FailingWriter(std::size_t room) : room_(room) {}
  std::string got;
  gavel::Error Write(std::span<const std::uint8_t> data) override {
    // A write that does not fit is refused whole, so got holds complete writes and no partial one.
    if (got.size() + data.size() > room_) return gavel::Error("disk full");
    got.append(data.begin(), data.end());
    return {};
  }

 private:
  std::size_t room_;
};

const Bytes kKey0 = Hex("7D2E90A4C6F18B3D5E07A9C2B4F6D810");

// Silences (and keeps) the reports of failing encryptions.
class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override { gavel::SetLogWriter(capture_); }
  void TearDown() override { gavel::SetLogWriter(nullptr); }
  std::shared_ptr<support::ReportCapture> capture_ = std::make_shared<support::ReportCapture>();
};

TEST_F(CryptTest, StreamsDecodeForEveryKeySizeAndLength) {
  for (const std::size_t keySize : {16u, 24u, 32u}) {
    // Starting one byte into the pattern gives a key whose first byte is 10, where the plaintext
    // starts with 3, so the two do not begin alike.
    const std::string key = Pattern(keySize + 1).substr(1);
    // The lengths cover an empty input, both sides of the 16-byte block boundary, and inputs of
    // many blocks.
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
      const std::string plain = Pattern(n);
      auto [stream, err] = nimbus::SOEncryptBytes(
          plain, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
      ASSERT_FALSE(err) << err.Text();
      // 36 is the header (4), the IV (16) and the MAC (16); OFB needs no padding, so the
      // ciphertext adds exactly n.
      ASSERT_EQ(stream.size(), n + 36);
      const auto d = support::DecodeStream(stream, key);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->header, "SOGK");
      EXPECT_EQ(d->plain, plain) << "key " << keySize << " length " << n;
      EXPECT_TRUE(d->macOk) << "key " << keySize << " length " << n;
    }
  }
}

TEST_F(CryptTest, FixedIvGivesTheStandardOfbCiphertext) {
  // AES-128 OFB test vector (NIST SP 800-38A, F.4.1), first two blocks.
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      Str(Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"));
  nimbus::BytesReader src(plain);
  nimbus::EncryptReader er;
  ASSERT_FALSE(er.Init(src, key, [&](std::span<std::uint8_t> out) {
    std::copy(iv.begin(), iv.end(), out.begin());
    return true;
  }));
  // The buffer is larger than the 64 bytes to come, so one read delivers the whole stream and its
  // end.
  std::string out(100, '\0');
  const ReadResult r = er.Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.eof);
  ASSERT_EQ(r.n, 16u + 32u + 16u);
  EXPECT_EQ(out.substr(0, 16), Str(iv));
  EXPECT_EQ(out.substr(16, 32),
            Str(Hex("3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825")));
  // The reader emits no header, so one is put in front for the decoder.
  const auto d = support::DecodeStream("SOGK" + out.substr(0, r.n), Str(key));
  EXPECT_TRUE(d->macOk);
}

TEST_F(CryptTest, FreshIvEveryStreamSameMac) {
  const KeyTable table{{0, kKey0}};
  auto [a, errA] = nimbus::S3EncryptBytes(table, "same plaintext", "");
  auto [b, errB] = nimbus::S3EncryptBytes(table, "same plaintext", "");
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // Offsets 4 to 19 hold the IV, 20 to 33 the 14 ciphertext bytes, and the MAC starts at 34. Equal
  // MACs under different IVs show that the MAC does not depend on the IV or the ciphertext.
  EXPECT_NE(a.substr(4, 16), b.substr(4, 16));
  EXPECT_NE(a.substr(20, 14), b.substr(20, 14));
  EXPECT_EQ(a.substr(34), b.substr(34));
}

TEST_F(CryptTest, SignaturesPickTheVersionAndHeader) {
  // This key has 24 bytes where version 0 has 16, so the signature picks the AES key size as well.
  const Bytes key1a = Hex("00112233445566778899aabbccddeeff0011223344556677");
  const KeyTable table{{0, kKey0}, {0x1A, key1a}};
  struct Case {
    std::string sig;
    std::string header;
    Bytes key;
  };
  for (const Case& c :
       {Case{"", "SO00", kKey0}, Case{"SO00", "SO00", kKey0}, Case{"SO1A", "SO1A", key1a}}) {
    auto [key, kerr] = nimbus::cryptKey(table, c.sig);
    ASSERT_FALSE(kerr) << c.sig;
    EXPECT_EQ(key, c.key);
    auto [stream, err] = nimbus::S3EncryptBytes(table, "blob", c.sig);
    ASSERT_FALSE(err) << c.sig;
    const auto d = support::DecodeStream(stream, Str(c.key));
    EXPECT_EQ(d->header, c.header);
    EXPECT_EQ(d->plain, "blob");
    EXPECT_TRUE(d->macOk);
  }
  struct Bad {
    std::string sig;
    std::string text;
  };
  // Wrong case, wrong length and non-hex digits count as invalid, and the message shows the
  // signature's bytes in hex. A well-formed signature whose version is not in the table gets the
  // other message, with the version in decimal: FF becomes 255.
  for (const Bad& c :
       {Bad{"so00", "KRV9: invalid signature '736f3030'"},
        Bad{"SO000", "KRV9: invalid signature '534f303030'"},
        Bad{"SO1a", "KRV9: invalid signature '534f3161'"},
        Bad{"SO0G", "KRV9: invalid signature '534f3047'"},
        Bad{"SOGK", "KRV9: invalid signature '534f474b'"},
        Bad{"SO100", "KRV9: invalid signature '534f313030'"},
        Bad{"SO05", "KRV9: undefined version '5'"}, Bad{"SOFF", "KRV9: undefined version '255'"}}) {
    EXPECT_EQ(nimbus::cryptKey(table, c.sig).second.Text(), c.text);
    nimbus::BytesReader src(std::string_view("x"));
    nimbus::StringWriter dst;
    EXPECT_EQ(nimbus::S3Encrypt(table, src, dst, c.sig).Text(), c.text);
    EXPECT_EQ(dst.str(), "") << "nothing is written before the key is known";
  }
  EXPECT_TRUE(capture_->Contains("KRV9: undefined version '5'"));
  EXPECT_FALSE(capture_->Contains("7D2E90A4")) << "keys never reach a report";
}

TEST_F(CryptTest, ReaderChunking) {
  const std::string plain = Pattern(40);
  // With a fixed IV the ciphertext is the same in each run, so the output of every chunking can be
  // compared with one reference.
  const auto iv = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
  };
  // The full stream after the header, as one big read delivers it.
  std::string whole;
  {
    nimbus::BytesReader src(plain);
    nimbus::EncryptReader er;
    ASSERT_FALSE(er.Init(src, kKey0, iv));
    std::string buf(200, '\0');
    const ReadResult r = er.Read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
    ASSERT_TRUE(r.eof);
    whole = buf.substr(0, r.n);
    ASSERT_EQ(whole.size(), 16u + 40u + 16u);
  }
  struct Case {
    const char* name;
    std::size_t bufSize;
    std::deque<std::size_t> steps;
    bool eofWithData;
    std::vector<std::size_t> sizes;  // bytes of each call; the last one reports the end
  };
  // In the first case the calls carry 10 IV bytes, then 6 IV and 4 data bytes, then three times 10
  // data bytes. The sixth has the last 6 data bytes and 4 of the MAC, followed by 10 and 2 more
  // MAC bytes. A short inner read is passed on as it is: "eof alone" returns 56 bytes although the
  // buffer has room for 100.
  const std::vector<Case> cases = {
      // IV split 10 + 6, the second call topped up with data.
      {"iv split", 10, {4, 10, 10, 10, 10}, true, {10, 10, 10, 10, 10, 10, 10, 2}},
      // Data and all of the MAC in the call where the inner reader ends.
      {"mac with data", 100, {40}, true, {72}},
      // The inner end on its own read: the MAC alone follows.
      {"eof alone", 100, {40}, false, {56, 16}},
      // MAC split: 4 bytes fit behind the data, the rest comes with the end.
      {"mac split", 60, {40}, true, {60, 12}},
      {"mac split, eof alone", 20, {4, 20, 20}, false, {20, 20, 16, 16}},
      {"byte by byte", 1, {}, false, std::vector<std::size_t>(72, 1)},
  };
  for (const Case& c : cases) {
    std::deque<std::size_t> steps = c.steps;
    // An empty plan stands for forty reads of one byte, one for each plaintext byte.
    if (steps.empty()) steps.assign(40, 1);
    PlannedReader src(plain, steps, c.eofWithData);
    nimbus::EncryptReader er;
    ASSERT_FALSE(er.Init(src, kKey0, iv));
    std::string got;
    std::vector<std::size_t> sizes;
    // The bound keeps a reader that fails to report its end from hanging the test; the longest
    // case expects 72 calls that deliver bytes.
    for (int guard = 0; guard < 500; ++guard) {
      std::string buf(c.bufSize, '\0');
      const ReadResult r = er.Read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
      ASSERT_FALSE(r.err) << c.name;
      got += buf.substr(0, r.n);
      // A call that returns no bytes and no end is allowed and left out of the comparison.
      if (r.n > 0 || r.eof) sizes.push_back(r.n);
      if (r.eof) break;
    }
    EXPECT_EQ(got, whole) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST_F(CryptTest, Failures) {
  nimbus::BytesReader empty(std::string_view(""));
  nimbus::EncryptReader er;
  EXPECT_EQ(er.Init(empty, Bytes(10, 1)).Text(), "aes: invalid key size 10");
  EXPECT_EQ(nimbus::EncryptReader().Init(empty, kKey0, [](auto) { return false; }).Text(),
            "EncryptReader: failed to init iv (no random bytes available)");

  // The inner reader's failure, after data went out.
  PlannedReader src(Pattern(30), {30}, false);
  src.failWith = "connection reset";
  nimbus::StringWriter dst;
  // Failures of the inner reader get the "EncryptReader: " prefix, while the writer's failure
  // below comes back unchanged.
  EXPECT_EQ(nimbus::SOEncrypt(src, dst, kKey0).Text(), "EncryptReader: connection reset");
  // These 50 bytes are header, IV and data. No MAC follows, so the cut-off output does not end
  // like a finished stream.
  EXPECT_EQ(dst.str().size(), 4u + 16u + 30u) << "what was written stays written";

  // The writer's failure.
  nimbus::BytesReader plain(std::string_view("abcdef"));
  // Six plaintext bytes make a stream of 42 bytes, which is more than the 30 this writer has room
  // for.
  FailingWriter full(30);
  EXPECT_EQ(nimbus::SOEncrypt(plain, full, kKey0).Text(), "disk full");
  EXPECT_TRUE(capture_->Contains("disk full"));

  auto [none, err] = nimbus::SOEncryptBytes("abc", Bytes(20, 1));
  EXPECT_EQ(err.Text(), "aes: invalid key size 20");
  EXPECT_EQ(none, "");
}

TEST(StreamKeys, VersionZeroFromHex) {
  auto [table, err] = nimbus::StreamKeys("7d2e90a4c6f18b3d5e07a9c2b4f6d810");
  ASSERT_FALSE(err);
  EXPECT_EQ(table, (KeyTable{{0, kKey0}}));
  EXPECT_EQ(nimbus::StreamKeys(std::string(64, 'F')).first.at(0).size(), 32u);
  // Forty digits are valid hex but make 20 bytes, which is not an AES key size. The other entries
  // are empty, too short, odd in length or contain a digit that is not hex.
  for (const std::string& bad : std::vector<std::string>{
           "", "7D2E", std::string(31, 'A'), std::string(40, 'A'), std::string(31, 'A') + "G"}) {
    EXPECT_EQ(nimbus::StreamKeys(bad).second.Text(), "invalid stream key") << bad;
  }
}

}  // namespace
