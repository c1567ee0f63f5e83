// The configuration blob and the device certificates, read back byte by byte with a decoder
// written from the layouts, and the rows they are made from, against the database.
#include "vantor/netcfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nimbus/ident.h"
#include "base/text/base64.h"
#include "schema/schema.h"
#include "support/capture.h"
#include "support/db/tabula_db.h"
#include "support/db/test_db.h"
#include "support/stream/decode.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// HexDecode fills an output argument, so a lambda run on the spot lets the key be const. It must
// stay above kTable, which copies it during static initialization.
const Bytes kStreamKey = [] {
  Bytes b;
  nimbus::HexDecode("7D2E90A4C6F18B3D5E07A9C2B4F6D810", b);
  return b;
}();
// Only version 0 has a key here, which is what makes version 1 undefined in the failure case
// below.
const nimbus::KeyTable kTable{{0, kStreamKey}};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The bytes run from 255 down to 0 without repeating, so a shifted, reversed or cut key cannot
// compare equal.
Bytes NetKey() {
  Bytes k(256);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(255 - i);
  return k;
}

// Starts at the highest byte and shifts down to the lowest: FE FF FF FF gives 0xFFFFFFFE. The cast
// to unsigned char keeps bytes above 0x7F from being sign-extended over the rest.
std::uint32_t LE32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The standard base64 decoding, written here so that the encoder is not checked by itself.
std::string FromBase64(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    EXPECT_NE(pos, std::string::npos) << text;
    acc = acc << 6 | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// HMAC-MD5 computed directly through OpenSSL as an independent reference; the result is 16 raw
// bytes, not hex.
std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr,
            reinterpret_cast<const unsigned char*>(key.data()), key.size(),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, sizeof out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The log writer is shared by the whole process, so each test installs its own capture and
// TearDown removes it before the next test runs.
class ReportsQuiet : public ::testing::Test {
 protected:
  void SetUp() override { gavel::SetLogWriter(capture_); }
  void TearDown() override { gavel::SetLogWriter(nullptr); }
  std::shared_ptr<support::ReportCapture> capture_ = std::make_shared<support::ReportCapture>();
};

TEST(NetCfgBlob, EveryFieldInPlace) {
  const Bytes key = NetKey();
  // 43 three-byte characters: the cut at 128 bytes falls inside the last one.
  std::string title;
  for (int i = 0; i < 43; ++i) title += "网";
  // The nodes probe the field edges: a negative number, one that needs more than 32 bits, and
  // serials shorter than, longer than and exactly as long as the 32-byte field.
  const std::vector<NetNode> nodes = {{7, "SN-0007"},
                                      {-2, "S" + std::string(40, 'x')},  // serial cut at 32
                                      {0x1'0000'0003LL, std::string(32, 'q')}};
  const NetCfgHead head{20261216, "http://atrium.local:6482", "B:10023", title, key};
  const std::string blob = NetCfgBlob(head, nodes);

  // The fixed part is 2+2+4+128+4+128+256+4 = 528 bytes: mark, version, date, address, network
  // number, title, key and node count. Each node adds a 4-byte number and a 32-byte serial.
  ASSERT_EQ(blob.size(), 528u + 36u * 3);
  EXPECT_EQ(blob.substr(0, 2), "MB");
  EXPECT_EQ(blob.substr(2, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(LE32(blob, 4), 20261216u);
  // The address is 24 bytes long and the rest of its field is filled with zeros.
  EXPECT_EQ(blob.substr(8, 128), "http://atrium.local:6482" + std::string(128 - 24, '\0'));
  EXPECT_EQ(LE32(blob, 136), 10023u);
  EXPECT_EQ(blob.substr(140, 128), title.substr(0, 128));
  EXPECT_EQ(blob.substr(266, 2), "\xE7\xBD") << "two of the last character's three bytes";
  EXPECT_EQ(blob.substr(268, 256), Str(key));
  EXPECT_EQ(LE32(blob, 524), 3u);
  EXPECT_EQ(LE32(blob, 528), 7u);
  EXPECT_EQ(blob.substr(532, 32), "SN-0007" + std::string(25, '\0'));
  // -2 is stored as its two's complement low 32 bits.
  EXPECT_EQ(LE32(blob, 564), 0xFFFFFFFEu);
  EXPECT_EQ(blob.substr(568, 32), "S" + std::string(31, 'x'));
  EXPECT_EQ(LE32(blob, 600), 3u) << "the low 32 bits of the node number";
  EXPECT_EQ(blob.substr(604, 32), std::string(32, 'q')) << "exactly full: no zero byte";

  // A title of exactly 128 bytes leaves no room for a zero byte, so whoever reads the field must
  // stop at its width. Without nodes the blob ends right after the count.
  const std::string empty = NetCfgBlob({20260101, "", "B:1", std::string(128, 't'), key}, {});
  ASSERT_EQ(empty.size(), 528u);
  EXPECT_EQ(empty.substr(140, 128), std::string(128, 't'));
  EXPECT_EQ(LE32(empty, 524), 0u);

  // Unlike the text fields, the key is neither padded nor cut: a length that does not fit its
  // 256-byte field is a failure.
  const Bytes shortKey(16);
  EXPECT_THROW(NetCfgBlob({1, "", "B:1", "", shortKey}, {}), gavel::Failure);
}

// Only "B:" followed by nothing but digits, up to 4294967295, yields a number. Everything else
// gives 0, so a result of 0 does not tell "B:0" from a malformed name.
TEST(NetCfgBlob, NetworkNumbers) {
  struct Case {
    const char* net;
    std::uint32_t want;
  };
  for (const Case& c : {Case{"B:10023", 10023}, Case{"B:0", 0}, Case{"B:4294967295", 4294967295u},
                        Case{"B:4294967296", 0}, Case{"B:", 0}, Case{"B:12a", 0}, Case{"B:-1", 0},
                        Case{"B: 1", 0}, Case{"C:5", 0}, Case{"10023", 0}}) {
    EXPECT_EQ(NetNumber(c.net), c.want) << c.net;
  }
}

TEST(NetCfgBlob, DateIsTheLocalOne) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer from getenv; afterwards old
  // serves only as a null check.
  const std::string saved = old ? old : "";
  // 2026-12-31 20:00:00 UTC.
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 20h;
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalDate(t), 20261231u);
  // POSIX writes the offset with its sign reversed: CST-8 is 8 hours ahead of UTC, so 20:00 on 31
  // December becomes 04:00 on 1 January 2027.
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(LocalDate(t), 20270101u);
  // An unset TZ and an empty one mean different zones, so the two are restored differently. The
  // final tzset makes the restored value take effect for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

using NetCfgCrypt = ReportsQuiet;

TEST_F(NetCfgCrypt, KeyAndBlobEncryptedSeparately) {
  const Bytes key = NetKey();
  const std::string blob = NetCfgBlob({20261216, "http://h:1", "B:5", "t", key}, {});
  // Versions -1 and 0 both lead to the signature "SO00", as the headers below confirm.
  for (const std::int64_t version : {-1, 0}) {
    const std::string sig = CfgSignature(version);
    const NetCfgTexts a = EncryptNetCfg(kTable, sig, key, blob);
    const NetCfgTexts b = EncryptNetCfg(kTable, sig, key, blob);
    EXPECT_NE(a.key, b.key) << "fresh IV";
    EXPECT_NE(a.cfg, b.cfg) << "fresh IV";
    for (const NetCfgTexts& t : {a, b}) {
      const auto k = support::DecodeStream(FromBase64(t.key), Str(kStreamKey));
      const auto c = support::DecodeStream(FromBase64(t.cfg), Str(kStreamKey));
      ASSERT_TRUE(k && c);
      EXPECT_EQ(k->header, "SO00");
      EXPECT_EQ(c->header, "SO00");
      EXPECT_EQ(k->plain, Str(key));
      EXPECT_EQ(c->plain, blob);
      EXPECT_TRUE(k->macOk && c->macOk);
      // The key and the blob share the stream key, so each text needs an IV of its own.
      EXPECT_NE(k->iv, c->iv);
      // The stream adds 36 bytes to the plain text: 292 bytes round up to 98 groups of three, or
      // 392 base64 characters.
      EXPECT_EQ(t.key.size(), (256u + 36 + 2) / 3 * 4);
    }
  }
  // The version is written as two upper-case hex digits: 26 is 1A.
  EXPECT_EQ(CfgSignature(26), "SO1A");
  try {
    // 256 needs three hex digits, giving the five-character "SO100"; the message shows those
    // characters in hex.
    EncryptNetCfg(kTable, CfgSignature(256), key, blob);
    ADD_FAILURE() << "no failure";
  } catch (const gavel::Failure& f) {
    EXPECT_STREQ(f.what(), "KRV9: invalid signature '534f313030'");
  }
  try {
    // This signature is well formed, but kTable holds no key for version 1, so the lookup fails
    // rather than the format check.
    EncryptNetCfg(kTable, CfgSignature(1), key, blob);
    ADD_FAILURE() << "no failure";
  } catch (const gavel::Failure& f) {
    EXPECT_STREQ(f.what(), "KRV9: undefined version '1'");
  }
  EXPECT_TRUE(capture_->Contains("KRV9: undefined version '1'")) << "logged on its way";
}

TEST_F(NetCfgCrypt, CertificateBindsNetworkAndOwner) {
  const Bytes key = NetKey();
  // Only the first 16 bytes of the network key are used, both to encrypt the certificate and to
  // key the HMAC inside it.
  const std::string key16 = Str(key).substr(0, 16);
  const std::string a = genCert("1000042", "B:10086", key);
  const std::string b = genCert("1000043", "B:10086", key);
  // 4 bytes of network number and 16 of HMAC make 20, the stream's 36 make 56, and base64 turns
  // that into 19 groups of four.
  ASSERT_EQ(a.size(), 76u);
  const std::string stream = FromBase64(a);
  ASSERT_EQ(stream.size(), 56u);
  const auto d = support::DecodeStream(stream, key16);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header, "SOGK");
  EXPECT_TRUE(d->macOk);
  ASSERT_EQ(d->plain.size(), 20u);
  // 10086 is 0x2766. The certificate stores it big-endian, whereas the blob's numbers are
  // little-endian.
  EXPECT_EQ(d->plain.substr(0, 4), std::string("\x00\x00\x27\x66", 4)) << "10086 big-endian";
  EXPECT_EQ(d->plain.substr(4), Hmac(key16, "1000042"));
  const auto other = support::DecodeStream(FromBase64(b), key16);
  EXPECT_EQ(other->plain.substr(4), Hmac(key16, "1000043"));
  EXPECT_NE(d->plain, other->plain);
  // One byte short of the 16 that are needed.
  EXPECT_THROW(genCert("1", "B:1", Bytes(15)), gavel::Failure);
}

TEST_F(NetCfgCrypt, CertListIsNullWithoutRowsAndBindsEachOwner) {
  // No rows must give JSON null, not an empty array.
  EXPECT_TRUE(CertList({}, [](std::string_view) { return NetKey(); }).is_null());
  // Each network its own key: the first byte tells them apart.
  const auto keyOf = [](std::string_view net) {
    Bytes k = NetKey();
    // The changed byte lies within the 16 that are used, so a certificate made with another
    // network's key would not decode properly here.
    k[0] = static_cast<std::uint8_t>(net.back());
    return k;
  };
  const std::vector<NetOwner> rows = {{"B:2", "1000043"}, {"B:1", "1000042"}};
  const platform::Json list = CertList(rows, keyOf);
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(list[i]["net"], rows[i].net);
    const std::string key16 = Str(keyOf(rows[i].net)).substr(0, 16);
    const auto d = support::DecodeStream(FromBase64(list[i]["crt"].get<std::string>()), key16);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->macOk);
    EXPECT_EQ(d->plain.substr(4), Hmac(key16, rows[i].owner));
  }
  // "crt" sorts before "net", so this holds only while the JSON object keeps insertion order
  // instead of sorting its keys.
  EXPECT_EQ(list[0].begin().key(), "net") << "record fields in their order";
}

TEST(CertNets, TrimmedNonEmptyItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CertNets(""), V{});
  EXPECT_EQ(CertNets(" , ,\t,\n "), V{});
  EXPECT_EQ(CertNets("B:1"), V{"B:1"});
  // Trimming touches only the ends of an item, so the space inside "B 3" stays.
  EXPECT_EQ(CertNets(" B:1 ,,B:2\t, B 3 ,"), (V{"B:1", "B:2", "B 3"}));
}

class NetCfgDbTest : public support::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    // Only the two tables that these tests read and fill are created.
    for (const schema::File& f : schema::Files()) {
      if (f.name == "schema/node.sql" || f.name == "schema/network.sql") db().Exec(f.text);
    }
    handle_ = support::OpenDb(address());
    gavel::SetLogWriter(capture_);
  }
  // This runs even when SetUp skipped; clearing a writer that was never installed does no harm.
  void TearDown() override {
    gavel::SetLogWriter(nullptr);
    DbTest::TearDown();
  }
  void AddNode(const std::string& net, int no, const std::string& serial) {
    db().Exec("INSERT INTO node (network,node_no,serial,created,updated) VALUES ('" + net + "'," +
              std::to_string(no) + ",'" + serial + "',0,0)");
  }
  // The owner goes into the statement as a bare number, yet NetOwner hands it back as text.
  void AddNet(const std::string& name, const std::string& owner, const std::string& title) {
    db().Exec("INSERT INTO network (name,owner,title,created,updated) VALUES ('" + name + "'," +
              owner + ",'" + title + "',0,0)");
  }

  std::unique_ptr<tabula::DB> handle_;
  std::shared_ptr<support::ReportCapture> capture_ = std::make_shared<support::ReportCapture>();
};

TEST_F(NetCfgDbTest, BlobListsTheNetworksNodes) {
  AddNode("B:7", 2, "SN-B");
  AddNode("B:7", 1, "SN-A");
  AddNode("B:8", 1, "SN-OTHER");
  std::vector<NetNode> nodes = LoadNetNodes(*handle_, "B:7");
  // Sorted here so that the checks do not depend on the order in which the database returns the
  // rows.
  std::sort(nodes.begin(), nodes.end(),
            [](const NetNode& a, const NetNode& b) { return a.node_no < b.node_no; });
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].node_no, 1);
  EXPECT_EQ(nodes[0].serial, "SN-A");
  EXPECT_EQ(nodes[1].serial, "SN-B");
  EXPECT_TRUE(LoadNetNodes(*handle_, "B:9").empty());
  // The whole string, quotes included, has to be compared as a name; pasted bare into the
  // statement, its OR would match every row.
  EXPECT_TRUE(LoadNetNodes(*handle_, "B:7' OR '1'='1").empty());

  const Bytes key = NetKey();
  // One instant serves both the call and the expected date, so the test cannot fail by running
  // across midnight.
  const auto now = std::chrono::system_clock::now();
  const NetCfgTexts t = encNetCfg(*handle_, kTable, "", "http://h:6482", "B:7", "home", key, now);
  const auto c = support::DecodeStream(FromBase64(t.cfg), Str(kStreamKey));
  ASSERT_TRUE(c);
  const std::string& blob = c->plain;
  ASSERT_EQ(blob.size(), 528u + 2 * 36);
  EXPECT_EQ(LE32(blob, 4), LocalDate(now));
  EXPECT_EQ(LE32(blob, 136), 7u);
  EXPECT_EQ(LE32(blob, 524), 2u);
  // The records start at 528 and 564, each with its serial 4 bytes in. They are compared sorted
  // because their order is not fixed.
  std::vector<std::string> serials = {blob.substr(532, 4), blob.substr(568, 4)};
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"SN-A", "SN-B"}));
  const auto k = support::DecodeStream(FromBase64(t.key), Str(kStreamKey));
  EXPECT_EQ(k->plain, Str(key));
}

TEST_F(NetCfgDbTest, TitlesAndOwnersForCertificates) {
  AddNet("B:1", "1000042", "one");
  AddNet("B:2", "1000042", "two");
  AddNet("B:3", "1000043", "three");
  EXPECT_EQ(OwnedNetTitle(*handle_, "B:2", 1000042), "two");
  // A network with another owner and one that does not exist give the same empty answer.
  EXPECT_EQ(OwnedNetTitle(*handle_, "B:3", 1000042), std::nullopt) << "another owner's";
  EXPECT_EQ(OwnedNetTitle(*handle_, "B:9", 1000042), std::nullopt);

  const auto names = [](std::vector<NetOwner> v) {
    std::vector<std::string> out;
    for (const NetOwner& o : v) out.push_back(o.net + "@" + o.owner);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(NetOwnersOf(*handle_, 1000042)), (V{"B:1@1000042", "B:2@1000042"}));
  EXPECT_TRUE(NetOwnersOf(*handle_, 5).empty());
  // A name without a row is left out of the result and does not cause a failure.
  const V asked = {"B:3", "B:missing", "B:1"};
  EXPECT_EQ(names(NetOwnersNamed(*handle_, asked)), (V{"B:1@1000042", "B:3@1000043"}));
  // More names than one statement takes: asked for in parts.
  V many;
  for (int i = 0; i < 2500; ++i) many.push_back("B:x" + std::to_string(i));
  // The real names sit near the start, in the middle and at the very last index, so a part that is
  // dropped or cut short loses one of them.
  many[10] = "B:1";
  many[1500] = "B:2";
  many[2499] = "B:3";
  EXPECT_EQ(names(NetOwnersNamed(*handle_, many)),
            (V{"B:1@1000042", "B:2@1000042", "B:3@1000043"}));
  // An empty list of names must give no owners, not all of them.
  EXPECT_TRUE(NetOwnersNamed(*handle_, {}).empty());
}

}  // namespace
}  // namespace vantor
