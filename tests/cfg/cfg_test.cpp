/*
 * Tests how a YAML server configuration is loaded: defaults, keys, checks, error texts and the
 * accessors that read the result. The fixture writes text to a file in a temporary directory,
 * loads it and returns the error text, after which a test looks at cfg::Get and its companions.
 * These read process-wide state that each load starts afresh from the defaults, so a test must
 * load before it reads. A failed load keeps the fields it had already set, and some tests rely on
 * that to prove the order of the steps. Log output is captured to check what is reported and what
 * must stay out.
 */
#include "cfg/cfg.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

namespace fs = std::filesystem;

// Thirty-two hex digits, decoding to 16 bytes. Tests cut or alter this value to build seeds that
// must be refused.
constexpr char kSeed[] = "00112233445566778899aabbccddeeff";

using Capture = support::ReportCapture;

// Gives each test its own directory and log capture. Default paths resolve beside the
// configuration file, so what a load creates also lands in that directory and goes away with it.
class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cfg_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The log writer is global, so it has to be put back in TearDown or later tests would write
    // into this capture.
    gavel::SetLogWriter(reports_);
  }
  void TearDown() override {
    gavel::SetLogWriter(gavel::Stderr());
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so cleaning up cannot break the
    // test run.
    fs::remove_all(dir_, ec);
  }

  // The lines every loadable file needs: the server's address and a seed.
  std::string Base() const {
    return "self_addr: srv1.example.net\ntoken_seed: " + std::string(kSeed) + "\n";
  }
  std::string Write(const std::string& text, const std::string& name = "conf.yaml") {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load opens the file.
    std::ofstream(path) << text;
    return path;
  }
  // Loads text as a file; returns the error text ("" on success).
  std::string Load(const std::string& text) { return cfg::LoadConfig(Write(text)).Text(); }

  std::string dir_;
  // GoogleTest builds a new fixture object for each test, so the capture starts empty and holds
  // only that test's reports.
  std::shared_ptr<Capture> reports_ = std::make_shared<Capture>();
};

TEST_F(CfgTest, MinimalFileTakesTheDefaults) {
  ASSERT_EQ(Load(Base()), "");
  const cfg::config& c = cfg::Get();
  EXPECT_EQ(c.file, dir_ + "/conf.yaml");
  EXPECT_EQ(cfg::Port(), 2273);
  EXPECT_EQ(cfg::ATRIUMAddr(), "http://127.0.0.1:6482");
  EXPECT_EQ(cfg::BackDir(), dir_ + "/back");
  // Nothing in the test makes this directory; the load itself creates it, parents included.
  EXPECT_TRUE(fs::is_directory(dir_ + "/back/deleted"));
  EXPECT_EQ(c.logging.Path, dir_ + "/logs");
  EXPECT_EQ(c.logging.Split, 52428800);
  EXPECT_EQ(c.logging.Keep, 10);
  EXPECT_FALSE(c.logging.Debug);
  EXPECT_EQ(c.logging.Trace, 0);
  EXPECT_EQ(cfg::OplogKeep(), 30);
  EXPECT_EQ(cfg::DevRole(), 0);
  EXPECT_EQ(cfg::CORS(), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_TRUE(cfg::NetAlloc().empty());
  EXPECT_TRUE(cfg::SafeNets().empty());
  EXPECT_EQ(cfg::SelfAddr(), "srv1.example.net");
  EXPECT_EQ(cfg::ATRIUMIdent(), "");
  EXPECT_EQ(cfg::AmapKey(), "");
  EXPECT_EQ(c.amap_addr, "https://restapi.amap.com");
  EXPECT_EQ(c.upload_cfg.Limit, 0);
  EXPECT_EQ(c.upload_cfg.Queue, "");
  EXPECT_EQ(c.api_log.Logger, "");
}

// Text in memory loads as the file at the path it is given, which is never opened.
TEST_F(CfgTest, TextInMemoryReadsAsTheNamedFile) {
  const std::string path = dir_ + "/absent/conf.yaml";
  ASSERT_EQ(cfg::LoadConfigText(Base() + "port: 81\n", path).Text(), "");
  EXPECT_EQ(cfg::Get().file, path);
  EXPECT_EQ(cfg::Port(), 81);
  EXPECT_EQ(cfg::BackDir(), dir_ + "/absent/back");
  // The list is never closed, so parsing fails. The port read next is no longer 81, which shows
  // that the reset comes before the parse.
  EXPECT_EQ(cfg::LoadConfigText("self_addr: [", path).Text().empty(), false);
  EXPECT_EQ(cfg::Port(), 2273);  // each load starts again from the defaults
}

// The address is put together from proto, host and port. The second load changes all three, so a
// part left at its default would show.
TEST_F(CfgTest, CentralServiceAddress) {
  ASSERT_EQ(Load(Base()), "");
  EXPECT_EQ(cfg::ATRIUMAddr(), "http://127.0.0.1:6482");
  EXPECT_EQ(cfg::Get().atrium.Proto, "http");
  ASSERT_EQ(Load(Base() + "atrium: {host: a.example, proto: https, port: 443}\n"), "");
  EXPECT_EQ(cfg::ATRIUMAddr(), "https://a.example:443");
}

// Reading a key is proved only where its value differs from the default. The atrium host and proto
// given here equal their defaults; CentralServiceAddress covers those two. The unknown key at the
// end must not make the load fail.
TEST_F(CfgTest, EveryKeyIsRead) {
  const std::string text = R"(
service: {name: n, address: "10.1.2.3:2273", version: v, environ: staging}
beacon: {url: "http://beacon", env: prod, host: h1}
amap_key: AK
amap_addr: "http://127.0.0.1:9"
back_dir: /tmp/CFGDIR/bk
db_host: db.internal
db_pass: pw
api_log:
  logger: "127.0.0.1:9"
  filter:
    - {subj: UA, expr: "curl*", rate: 0.5, fold: true}
    - {expr: "/api/x", rate: 1}
self_addr: me
token_seed: 00112233445566778899AABBCCDDEEFF
atrium: {host: 127.0.0.1, ident: "0a1b", proto: http, port: 6483}
net_alloc: [[1, 2]]
cidr: [10.0.0.0/8, "fd00::/8"]
cors: [example.org]
upload_cfg: {queue: q, store: s, limit: 100, chunk: 8, conns: 3, cors: true, isolated: true, check: true, verify: true}
logging: {path: /tmp/CFGDIR/lg, split: 1000, keep: 3, debug: true, trace: 2}
port: 8080
dev_role: 5
oplog_keep: 7
banned: ["^X1"]
unknown_key: {anything: [1, 2]}
)";
  // The raw text cannot name the temporary directory, so a placeholder of 11 characters stands for
  // it and is replaced wherever it occurs. The loop ends because the real path does not contain
  // the placeholder.
  std::string t = text;
  while (t.find("/tmp/CFGDIR") != std::string::npos) t.replace(t.find("/tmp/CFGDIR"), 11, dir_);
  ASSERT_EQ(Load(t), "");
  const cfg::config& c = cfg::Get();
  EXPECT_EQ(c.service.Name, "n");
  EXPECT_EQ(c.service.Address, "10.1.2.3:2273");
  EXPECT_EQ(c.service.Version, "v");
  EXPECT_EQ(c.service.Environ, "staging");
  EXPECT_EQ(c.beacon.Url, "http://beacon");
  EXPECT_EQ(c.beacon.Env, "prod");
  EXPECT_EQ(c.beacon.Host, "h1");
  EXPECT_EQ(cfg::AmapKey(), "AK");
  EXPECT_EQ(c.amap_addr, "http://127.0.0.1:9");
  EXPECT_EQ(cfg::BackDir(), dir_ + "/bk");
  EXPECT_TRUE(fs::is_directory(dir_ + "/bk/deleted"));
  EXPECT_EQ(c.db_host, "db.internal");
  EXPECT_EQ(c.db_pass, "pw");
  EXPECT_EQ(c.api_log.Logger, "127.0.0.1:9");
  // ASSERT, because the lines below index the list and would read past its end if it were shorter.
  ASSERT_EQ(c.api_log.Filter.size(), 2u);
  EXPECT_EQ(c.api_log.Filter[0].Subj, "UA");  // as written: the recording normalises it
  EXPECT_EQ(c.api_log.Filter[0].Expr, "curl*");
  EXPECT_EQ(c.api_log.Filter[0].Rate, 0.5);
  EXPECT_TRUE(c.api_log.Filter[0].Fold);
  EXPECT_EQ(c.api_log.Filter[1].Subj, "");
  EXPECT_FALSE(c.api_log.Filter[1].Fold);
  EXPECT_EQ(cfg::SelfAddr(), "me");
  EXPECT_EQ(cfg::ATRIUMIdent(), "0a1b");
  EXPECT_EQ(cfg::ATRIUMAddr(), "http://127.0.0.1:6483");
  EXPECT_EQ(cfg::NetAlloc(), (std::vector<cfg::NetAllocRange>{{1, 2}}));
  ASSERT_EQ(cfg::SafeNets().size(), 2u);
  EXPECT_EQ(cfg::SafeNets()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(cfg::SafeNets()[1].String(), "fd00::/8");
  EXPECT_EQ(cfg::CORS(), std::vector<std::string>{"example.org"});
  const cfg::UploadCfg& u = c.upload_cfg;
  EXPECT_EQ(u.Queue, "q");
  EXPECT_EQ(u.Store, "s");  // taken from the working directory by its users
  EXPECT_EQ(u.Limit, 100);
  EXPECT_EQ(u.Chunk, 8);
  EXPECT_EQ(u.Conns, 3);
  EXPECT_TRUE(u.Cors && u.Isolated && u.Check && u.Verify);
  EXPECT_EQ(c.logging.Path, dir_ + "/lg");
  EXPECT_EQ(c.logging.Split, 1000);
  EXPECT_EQ(c.logging.Keep, 3);
  EXPECT_TRUE(c.logging.Debug);
  EXPECT_EQ(c.logging.Trace, 2);
  EXPECT_EQ(cfg::Port(), 8080);
  EXPECT_EQ(cfg::DevRole(), 5);
  EXPECT_EQ(cfg::OplogKeep(), 7);
  EXPECT_TRUE(cfg::IsBanned("X1-0001"));
}

// An empty path and zero numbers count as not given. A relative log path is joined to the file's
// directory and cleaned, so ../elsewhere ends up beside the temporary directory, with no dots left
// in it.
TEST_F(CfgTest, ZeroLoggingValuesTakeTheDefaults) {
  ASSERT_EQ(Load(Base() + "logging: {path: '', split: 0, keep: 0}\n"), "");
  EXPECT_EQ(cfg::Get().logging.Path, dir_ + "/logs");
  EXPECT_EQ(cfg::Get().logging.Split, 52428800);
  EXPECT_EQ(cfg::Get().logging.Keep, 10);
  ASSERT_EQ(Load(Base() + "logging: {path: ../elsewhere}\n"), "");
  EXPECT_EQ(cfg::Get().logging.Path, fs::path(dir_).parent_path().string() + "/elsewhere");
}

// Low values are raised to 1 without an error, unlike the port, which is refused when out of
// range.
TEST_F(CfgTest, OplogKeepBelowOneBecomesOne) {
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, int>>{{"0", 1}, {"-5", 1}, {"1", 1}, {"90", 90}}) {
    ASSERT_EQ(Load(Base() + "oplog_keep: " + value + "\n"), "") << value;
    EXPECT_EQ(cfg::OplogKeep(), want) << value;
  }
}

// A port of 0 that is written out is an error, not a request for the default as a zero is under
// logging. The message repeats the number as given.
TEST_F(CfgTest, PortOutsideTheTcpRangeIsRefused) {
  for (const char* port : {"0", "-1", "65536", "70000"}) {
    EXPECT_EQ(Load(Base() + "port: " + port + "\n"), std::string("invalid port ") + port);
  }
  // Both ends of the range are accepted.
  for (const int port : {1, 65535}) {
    ASSERT_EQ(Load(Base() + "port: " + std::to_string(port) + "\n"), "") << port;
    EXPECT_EQ(cfg::Port(), port);
  }
}

// A missing key and an empty value give the same message.
TEST_F(CfgTest, SelfAddrIsRequired) {
  const std::string seed = "token_seed: " + std::string(kSeed) + "\n";
  EXPECT_EQ(Load(seed), "missing or invalid 'self_addr'");
  EXPECT_EQ(Load(seed + "self_addr: ''\n"), "missing or invalid 'self_addr'");
}

TEST_F(CfgTest, TokenSeedMustBe32HexDigits) {
  const std::string digits64 = std::string(kSeed) + kSeed;
  // In turn: no seed, one digit short, one too many, twice the length, a letter outside hex, and a
  // leading space. The last two have the right length, so only a check of the characters can
  // refuse them.
  for (const std::string& seed :
       {std::string(), digits64.substr(0, 31), digits64.substr(0, 33), digits64,
        std::string(kSeed).replace(5, 1, "g"), std::string(kSeed).replace(0, 1, " ")}) {
    std::string text = "self_addr: a\n";
    // The quotes keep the leading space, which YAML would strip from a plain value. An empty seed
    // leaves the key out altogether.
    if (!seed.empty()) text += "token_seed: '" + seed + "'\n";
    EXPECT_EQ(Load(text), "missing or invalid 'token_seed'") << seed;
  }
}

// Leaving the key out gives the default, but an empty value is refused. Lengths of 32 and 48 hex
// digits pass, while 40 and 50 do not. Unlike the token seed, the value is kept as the text that
// was written.
TEST_F(CfgTest, StreamKeyDefaultsAndIsChecked) {
  ASSERT_EQ(Load(Base()), "");
  EXPECT_EQ(cfg::Get().stream_key, "7D2E90A4C6F18B3D5E07A9C2B4F6D810");
  const std::string key48 = "00112233445566778899aabbccddeeff0011223344556677";
  ASSERT_EQ(Load(Base() + "stream_key: " + key48 + "\n"), "");
  EXPECT_EQ(cfg::Get().stream_key, key48);
  for (const std::string& bad : {std::string("''"), key48.substr(0, 40), key48 + "00",
                                 std::string(31, 'A') + "G", std::string("Pa55-w0rd")}) {
    EXPECT_EQ(Load(Base() + "stream_key: " + bad + "\n"), "missing or invalid 'stream_key'") << bad;
  }
  // The error names the key only; a refused value must not reach the log, since it may be a
  // mistyped secret.
  EXPECT_FALSE(reports_->Contains("Pa55-w0rd"));
  EXPECT_FALSE(reports_->Contains(key48.substr(0, 40)));
}

TEST_F(CfgTest, TokenSeedIsDecodedIntoTheKey) {
  ASSERT_EQ(Load(Base()), "");
  // Kept as a copy, to be compared with the key from the second load.
  const std::string key = cfg::Get().tokenKey;
  // The length is given because the first byte is zero and would end a C string at once.
  EXPECT_EQ(key,
            std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  // The same seed in upper case is the same key, as after a restart.
  std::string upper = Base();
  upper.replace(upper.find("aabbccddeeff"), 12, "AABBCCDDEEFF");
  ASSERT_EQ(Load(upper), "");
  EXPECT_EQ(cfg::Get().tokenKey, key);
}

TEST_F(CfgTest, CidrEntriesAreParsed) {
  EXPECT_EQ(Load(Base() + "cidr: [10.0.0.0/8, 10.0.0.0/33]\n"),
            "invalid CIDR address: 10.0.0.0/33");
  EXPECT_EQ(Load(Base() + "cidr: [192.168.1.7]\n"), "invalid CIDR address: 192.168.1.7");
  ASSERT_EQ(Load(Base() + "cidr: [192.168.1.7/24]\n"), "");
  ASSERT_EQ(cfg::SafeNets().size(), 1u);
  EXPECT_EQ(cfg::SafeNets()[0].String(), "192.168.1.0/24");
  EXPECT_TRUE(cfg::SafeNets()[0].Contains(*platform::net::IpAddr::Parse("192.168.1.200")));
}

// Low must not exceed high, though the two may be equal. The ranges come back ordered by their low
// end, and overlap is allowed: 15000 lies inside 10000 to 19999 and stays an entry of its own.
TEST_F(CfgTest, NetAllocPairsAreCheckedAndSorted) {
  EXPECT_EQ(Load(Base() + "net_alloc: [[20000, 10000]]\n"), "invalid net_alloc");
  EXPECT_EQ(Load(Base() + "net_alloc: [[1, 5], [9, 8]]\n"), "invalid net_alloc");
  ASSERT_EQ(Load(Base() + "net_alloc: [[30000, 39999], [10000, 19999], [15000, 15000]]\n"), "");
  EXPECT_EQ(cfg::NetAlloc(),
            (std::vector<cfg::NetAllocRange>{{10000, 19999}, {15000, 15000}, {30000, 39999}}));
  // A wrong number of elements is caught while decoding, so the message carries more than this
  // phrase and is searched rather than compared.
  const std::string bad = Load(Base() + "net_alloc: [[1, 2, 3]]\n");
  EXPECT_NE(bad.find("a 'net_alloc' entry must be a pair [low, high]"), std::string::npos) << bad;
}

TEST_F(CfgTest, BackDirThatCannotHoldDeletedFails) {
  // A regular file stands where a directory is needed, so creating anything beneath it fails.
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_EQ(Load(Base() + "back_dir: plain/sub\n"),
            "mkdir " + dir_ + "/plain/sub/deleted: Not a directory");
}

// Patterns are logged in file order as they are added. They match anywhere in the text unless they
// carry their own anchor, which is why ^BX7 misses the serial that follows "AB ". A hit is logged
// with the text tested, a miss is not.
TEST_F(CfgTest, BannedPatternsAreLoggedCompiledAndUnanchored) {
  ASSERT_EQ(Load(Base() + "banned: ['^BX7', 'DEAD']\n"), "");
  const std::string log = reports_->Text();
  const auto first = log.find("add to banned list: ^BX7\n");
  const auto second = log.find("add to banned list: DEAD\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);

  EXPECT_TRUE(cfg::IsBanned("BX7000123"));
  EXPECT_FALSE(cfg::IsBanned("AB BX7000123"));
  EXPECT_TRUE(cfg::IsBanned("AB-DEAD-01"));  // matches somewhere in the text
  EXPECT_FALSE(cfg::IsBanned("BX8000123"));
  EXPECT_NE(reports_->Text().find("BX7000123 is banned\n"), std::string::npos);
  EXPECT_EQ(reports_->Text().find("BX8000123 is banned"), std::string::npos);

  // A load without the key empties the list, so bans do not carry over from the previous
  // configuration.
  ASSERT_EQ(Load(Base()), "");
  EXPECT_FALSE(cfg::IsBanned("BX7000123"));
  EXPECT_FALSE(cfg::IsBanned(""));
}

TEST_F(CfgTest, BannedPatternThatDoesNotCompileFails) {
  // The same pattern is compiled here to get RE2's own message, so the test does not depend on its
  // wording. Turning off log_errors stops RE2 from logging the expected failure itself.
  RE2::Options quiet;
  quiet.set_log_errors(false);
  const RE2 bad("(AB", quiet);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Load(Base() + "banned: ['ok', '(AB']\n"), bad.error());
}

TEST_F(CfgTest, FileAndDecoderErrors) {
  const std::string missing = dir_ + "/nope.yaml";
  EXPECT_EQ(cfg::LoadConfig(missing).Text(), "open " + missing + ": No such file or directory");

  struct Case {
    std::string text;
    std::string want;  // a prefix
  };
  // Positions count from 1 and point at the value: in "port: eighty" the value starts at column 7.
  // For a key given twice they point at the second one, and the message names the line of the
  // first. A trace of 256 is one more than eight bits hold and must fail instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"port: [1\n", "yaml-cpp: error at line "},
      {Base() + "port: eighty\n", "yaml-cpp: error at line 3, column 7: bad conversion"},
      {Base() + "oplog_keep: 1.5\n", "yaml-cpp: error at line 3, column 13: bad conversion"},
      {Base() + "logging: {trace: 256}\n", "yaml-cpp: error at line 3, column 18: bad conversion"},
      {Base() + "cidr: 10.0.0.0/8\n", "yaml-cpp: error at line 3, column 7: bad conversion"},
      {Base() + "logging: local\n",
       "yaml-cpp: error at line 3, column 10: 'logging' must be a map"},
      {"- a\n- b\n", "yaml-cpp: error at line 1, column 1: the configuration must be a map"},
      {Base() + "port: 1\ndev_role: 2\nport: 3\n",
       "yaml-cpp: error at line 5, column 1: key 'port' given twice (first at line 3)"},
      {Base() + "logging:\n  keep: 1\n  keep: 2\n",
       "yaml-cpp: error at line 5, column 3: key 'keep' given twice (first at line 4)"},
      {Base() + "api_log: {filter: [{expr: a, expr: b}]}\n",
       "yaml-cpp: error at line 3, column 30: key 'expr' given twice (first at line 3)"},
  };
  for (const Case& c : cases) {
    const std::string err = Load(c.text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << c.text << " -> " << err;
  }
  // Unknown keys are ignored; an empty file is all defaults and fails the first check.
  EXPECT_EQ(Load(Base() + "whatever: {x: 1}\n"), "");
  EXPECT_EQ(Load(""), "missing or invalid 'self_addr'");
}

TEST_F(CfgTest, StepsRunInOrderAndEarlierFieldsKeepTheirValues) {
  // The first failing step decides the message.
  EXPECT_EQ(Load("cidr: [x]\ntoken_seed: bad\n"), "invalid CIDR address: x");
  // An empty address and a bad seed together: the address is checked first. In the case before,
  // self_addr is missing as well, so the CIDR entries are checked earlier still.
  EXPECT_EQ(Load("self_addr: ''\ntoken_seed: bad\n"), "missing or invalid 'self_addr'");
  // Three faults in one file; net_alloc is reported, so it comes before back_dir and banned.
  EXPECT_EQ(Load(Base() + "net_alloc: [[2, 1]]\nback_dir: plain/x\nbanned: ['(']\n"),
            "invalid net_alloc");

  // Failing at the seed: nothing after it ran.
  EXPECT_EQ(Load("self_addr: a\noplog_keep: -3\n"), "missing or invalid 'token_seed'");
  // The -3 has already been raised to 1, so that step runs before the seed check. The CORS list
  // and the log path are still empty because their defaults are filled in later.
  EXPECT_EQ(cfg::OplogKeep(), 1);
  EXPECT_TRUE(cfg::CORS().empty());
  EXPECT_EQ(cfg::Get().logging.Path, "");
  EXPECT_EQ(cfg::Get().tokenKey, "");

  // Failing at net_alloc: logging is done, back_dir is not.
  EXPECT_EQ(Load(Base() + "net_alloc: [[2, 1]]\n"), "invalid net_alloc");
  EXPECT_EQ(cfg::CORS().size(), 3u);
  EXPECT_EQ(cfg::Get().logging.Path, dir_ + "/logs");
  // Still the bare default, not yet joined to the file's directory, and nothing has been created
  // on disk.
  EXPECT_EQ(cfg::BackDir(), "back");
  EXPECT_FALSE(fs::exists(dir_ + "/back"));
}

// Each load fails at a different stage with secrets in the text: after the seed was accepted, at
// the seed itself, and while decoding a value of the wrong kind.
TEST_F(CfgTest, FailuresAreReportedWithoutSecrets) {
  const std::string secrets = "db_pass: Pa55-w0rd\n";
  EXPECT_EQ(Load(Base() + secrets + "net_alloc: [[2, 1]]\n"), "invalid net_alloc");
  EXPECT_EQ(Load("self_addr: a\n" + secrets + "token_seed: 0011223344556677889900112233445z\n"),
            "missing or invalid 'token_seed'");
  EXPECT_NE(Load(Base() + secrets + "db_host: [x]\n"), "");
  const std::string log = reports_->Text();
  // These two checks show that the failures did reach the capture; without them the searches for
  // secrets below would also pass on an empty log.
  EXPECT_NE(log.find("invalid net_alloc"), std::string::npos) << log;
  EXPECT_NE(log.find("missing or invalid 'token_seed'"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pa55-w0rd"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSeed), std::string::npos) << log;
  EXPECT_EQ(log.find("0011223344556677889900112233445z"), std::string::npos) << log;
}

// Relative paths are joined to the file's directory and cleaned as text, without touching the
// disk: a/./b//../c/ becomes /etc/app/a/c. Too many parent steps stop at the root, so
// ../../../../x gives /x.
TEST(AbsPath, JoinsToTheConfigurationDirectory) {
  const std::string file = "/etc/app/conf.yaml";
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/var/x", "/var/x"},
           {"/var//x/../y/", "/var//x/../y/"},  // absolute: unchanged, not cleaned
           {"logs", "/etc/app/logs"},
           {"../x", "/etc/x"},
           {"", "/etc/app"},
           {".", "/etc/app"},
           {"a/./b//../c/", "/etc/app/a/c"},
           {"../../../../x", "/x"},
       }) {
    EXPECT_EQ(cfg::AbsPathFrom(file, path), want) << path;
  }
  // If the file's own path is relative, so is the result: "../c" joined with "../logs" shortens to
  // "../logs".
  EXPECT_EQ(cfg::AbsPathFrom("conf.yaml", "logs"), "logs");
  EXPECT_EQ(cfg::AbsPathFrom("../c/conf.yaml", "../logs"), "../logs");
}

TEST_F(CfgTest, RelativeConfigurationPathIsMadeAbsolute) {
  const std::string path = Write(Base());
  const fs::path cwd = fs::current_path();
  // The path loaded below goes through sub, and the system can open it only if that directory
  // exists.
  fs::create_directory(dir_ + "/sub");
  fs::current_path(dir_);
  const gavel::Error err = cfg::LoadConfig("./sub/../conf.yaml");
  // The working directory belongs to the whole process. It is put back before the ASSERT, which
  // would leave the function early on failure.
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg::Get().file, path);
  EXPECT_EQ(cfg::AbsPath("x"), dir_ + "/x");
}

// The fixed reply fields made from it are seen end to end (tests/e2e).
TEST_F(CfgTest, ServiceInfoNamesTheService) {
  // The file's name is set to something else to show that SetServiceInfo overrides it. Name and
  // version are replaced, while address and environ keep the values from the file.
  ASSERT_EQ(Load(Base() + "service: {name: other, address: a1, environ: test}\n"), "");
  cfg::SetServiceInfo("V1.2.abc");
  EXPECT_EQ(cfg::Get().service.Name, "vantor");
  EXPECT_EQ(cfg::Get().service.Version, "V1.2.abc");
  EXPECT_EQ(cfg::Get().service.Address, "a1");
  EXPECT_EQ(cfg::Get().service.Environ, "test");
}

}  // namespace
