// The real binary from the outside: its command line, its start-up failures, the schema it
// creates on the private MariaDB, the replies of "/api" and "/api/version" on the wire, and
// the restart of its server when the port is taken.
#include <map>
#include <mutex>
#include <set>

#include "harness.h"
#include "support/proc.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(E2eCommandLine, VersionAndMissingConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string version = std::string(kVersion) + "\n";
  const std::vector<Case> cases = {
      {{"-version"}, 0, version},
      {{"--version"}, 0, version},
      {{"-version", "-conf", "/nonexistent/vantor.yaml"}, 0, version},
      {{"-conf=/nonexistent/vantor.yaml", "-version=true"}, 0, version},
      {{}, 1, kMissingConf},
      {{"-export"}, 1, kMissingConf},
      {{"-import", "-export"}, 1, kMissingConf},
      {{"-version=false"}, 1, kMissingConf},
  };
  for (const Case& c : cases) {
    const Outcome o = RunToEnd(c.args);
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    EXPECT_EQ(o.status, c.status) << args;
    EXPECT_EQ(o.out, c.out) << args;
    EXPECT_EQ(o.err, "") << args;
  }
}

TEST(E2eCommandLine, ParserFailuresAndHelp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-bogus"}, {"-conf"}, {"-version=maybe"}, {"---conf=x"}}) {
    const Outcome o = RunToEnd(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find("Usage of vantor:\n  -conf string\n"), std::string::npos) << o.err;
  }
  for (const char* help : {"-h", "--help"}) {
    const Outcome o = RunToEnd({help});
    EXPECT_EQ(o.status, 0);
    for (const char* flag : {"-conf", "-export", "-import", "-version"}) {
      EXPECT_NE(o.out.find(flag), std::string::npos) << o.out;
    }
  }
}

// A configuration the service refuses before it touches the database: status 1 and the
// failure's text on standard error.
class E2eConfiguration : public ::testing::Test {
 protected:
  void SetUp() override { standin::ServeMasterKeys(central_, {{0, "0x00112233"}}); }

  // Runs the binary on the lines every loadable file needs followed by extra.
  Outcome Run(const std::string& extra) {
    const fs::path conf = dir_.path() / "vantor.yaml";
    std::ofstream(conf) << "self_addr: a\ntoken_seed: 000102030405060708090a0b0c0d0e0f\n"
                        << "atrium: {port: " << central_.Port() << "}\n"
                        << "logging: {path: logs}\n"
                        << extra;
    return RunToEnd({"-conf", conf.string()});
  }

  standin::Server central_;
  TempDir dir_;
};

TEST_F(E2eConfiguration, SettingsThatTheStartUpAppliesFailLikeTheLoad) {
  struct Case {
    const char* name;
    std::string extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"api_log filter", "api_log: {logger: '127.0.0.1:9', filter: [{subj: Host, expr: x}]}\n",
       "ApiLog.Init(#0): invalid 'subj': host"},
      // Never cut to 16 bits and served on another port.
      {"port 70000", "port: 70000\n", "invalid port 70000"},
      {"port -1", "port: -1\n", "invalid port -1"},
      // The first value would otherwise win silently.
      {"key twice", "port: 8080\nport: 8081\n",
       "yaml-cpp: error at line 6, column 1: key 'port' given twice (first at line 5)"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.extra);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
  }
  // Without a collector the filters are not examined; the start gets as far as the database.
  const Outcome o =
      Run("api_log: {filter: [{subj: host, expr: x}]}\ndb_host: 127.0.0.254\n"
          "db_pass: not-the-password\n");
  EXPECT_EQ(o.err.find("ApiLog.Init"), std::string::npos) << o.err;

  central_.Route("GET", "/api/masterkey", standin::Envelope(200, platform::Json::object()));
  const Outcome none = Run("");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("failed to get master key from '" + central_.BaseURL() + "'"),
            std::string::npos)
      << none.err;
}

TEST_F(E2eService, CreatesSchemaOnceAndAnswersVersion) {
  auto first = Start("first");
  WaitServing(*first);
  EXPECT_EQ(first->Out(), InitLines());
  const std::vector<std::string> objects = SchemaObjects();
  const std::vector<std::string> expected = {
      "device BASE TABLE",        "lang BASE TABLE",   "netstat BASE TABLE",
      "network BASE TABLE",       "node BASE TABLE",   "oplog BASE TABLE",
      "oplog_idx BASE TABLE",     "role BASE TABLE",   "stats_status BASE TABLE",
      "stats_traffic BASE TABLE", "syslog BASE TABLE", "telemetry BASE TABLE",
      "tokens BASE TABLE",        "tv VIEW",
  };
  EXPECT_EQ(objects, expected);
  EXPECT_EQ(db_->Scalar("SELECT txt FROM vantor.lang WHERE tag='invalid_net' AND lng='zh_CN'"),
            "网络'%s'不存在");
  const std::string langRows = db_->Scalar("SELECT COUNT(*) FROM vantor.lang").value_or("");

  const std::string body =
      "{\n    \"code\": 200,\n    \"data\": \"V901.26dez45\",\n    \"environ\": \"e2e\",\n"
      "    \"service\": \"vantor\",\n    \"version\": \"V901.26dez45\"\n}\n";
  EXPECT_EQ(WithoutDate(Get(port_, "/api/version")), JsonResponse(body));
  first->Kill();

  // Rows and edited texts survive a second start, which creates nothing new.
  db_->Exec(
      "INSERT INTO vantor.network (name, owner, created, updated) VALUES ('e2e-net', 7, 1, 2)");
  db_->Exec("UPDATE vantor.lang SET txt='edited' WHERE tag='invalid_net' AND lng='zh_CN'");
  auto second = Start("second");
  WaitServing(*second);
  EXPECT_EQ(second->Out(), InitLines());
  EXPECT_EQ(SchemaObjects(), expected);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.network WHERE name='e2e-net'"), "1");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.lang"), langRows);
  EXPECT_EQ(db_->Scalar("SELECT txt FROM vantor.lang WHERE tag='invalid_net' AND lng='zh_CN'"),
            "edited");
  EXPECT_TRUE(second->Alive());
}

// The names of a process's threads, one entry per thread.
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  for (const fs::directory_entry& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Every thread of a serving process is the main thread, the HTTP server's, or one of the
// tasks that main starts from its one list (each named after its task): a thread started
// anywhere else carries the process's name twice, or a name missing here. A new task of the
// list adds its name here.
TEST_F(E2eService, EveryThreadIsATaskOfTheStartUpList) {
  auto service = Start("service");
  WaitServing(*service);
  const std::set<std::string> always = {
      "vantor",  // the main thread, which runs the HTTP server's loop
      "http-io",        "http-accept",     "http-monitor",   "cache-expiry",   "relay-ping",
      "hb-worker",      "tele-commit",     "rawlog-janitor", "device-janitor", "token-revoked",
      "log-housekeep",  "db-pool-clean",   "syslog-janitor", "token-purge",    "token-renew",
      "oplog-purge",    "tele-merge",      "tele-expiry",    "tele-dups",      "upload-merge",
      "upload-janitor", "apilog-post",     "apilog-submit",  "apilog-tick",    "stats-trf-work",
      "stats-trf-page", "stats-trf-clean", "stats-dis-work", "stats-dis-page", "stats-dis-clean",
      "push-send",      "push-clean",      "node-backup",    "netstat-loop",   "hb-version",
  };
  // The event reporter's installer ends once it has installed the reporter, whose senders
  // then run; either may be seen. The symbol loader ends once the program's symbols are read.
  const std::set<std::string> passing = {"beacon-install", "beacon-send", "symbol-load"};
  std::multiset<std::string> names;
  std::set<std::string> missing;
  ASSERT_TRUE(Eventually([&] {
    names = ThreadNames(service->Pid());
    missing.clear();
    for (const std::string& name : always) {
      if (!names.contains(name)) missing.insert(name);
    }
    return missing.empty();
  })) << "missing: "
      << ::testing::PrintToString(missing);
  for (const std::string& name : names) {
    EXPECT_TRUE(always.contains(name) || passing.contains(name)) << "unlisted thread " << name;
  }
  // One main thread: a thread that nobody named inherits its name.
  EXPECT_EQ(names.count("vantor"), 1u);
}

TEST_F(E2eService, ManifestListsEveryEndpoint) {
  auto service = Start("service");
  WaitServing(*service);
  const std::string body = ReadFile(fs::path(VANTOR_E2E_DIR) / "manifest.json");
  ASSERT_FALSE(body.empty());
  // A manifest this long leaves the server in chunks, so the body is compared decoded.
  const support::http::Response r =
      support::http::RoundTrip(port_, "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Language"), "en");
  EXPECT_EQ(r.body, body);
}

// The framework's texts are Chinese wherever Accept-Language matches Simplified Chinese.
TEST_F(E2eService, FrameworkLanguageFollowsAcceptLanguage) {
  auto service = Start("service");
  WaitServing(*service);
  const std::string english = "'x' does not start with '/' (arg: endpoint)";
  const std::string chinese = "参数'endpoint'的值（x）应该以'/'打头";
  struct Case {
    const char* header;  // null: none sent
    const char* tag;
  };
  const std::vector<Case> cases = {
      {"zh-CN", "zh-Hans"},  {"zh-Hans", "zh-Hans"},
      {"zh-TW", "en"},       {"fr, zh", "zh-Hans"},
      {"en", "en"},          {nullptr, "en"},
      {"@@garbage;;", "en"}, {"zh-CN,zh;q=0.9", "zh-Hans"},
  };
  for (const Case& c : cases) {
    std::string request = "GET /api?endpoint=x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.header != nullptr) request += std::string("Accept-Language: ") + c.header + "\r\n";
    const support::http::Response r = support::http::RoundTrip(port_, request + "\r\n");
    const std::string name = c.header != nullptr ? c.header : "(none)";
    EXPECT_EQ(r.Header("Content-Language"), c.tag) << name;
    EXPECT_NE(r.body.find("\"code\": 400"), std::string::npos) << name << ": " << r.body;
    const bool zh = std::string(c.tag) == "zh-Hans";
    EXPECT_EQ(r.body.find(zh ? chinese : english) != std::string::npos, true)
        << name << ": " << r.body;
  }
}

TEST_F(E2eService, StartupFailureIsLoggedAndEndsWithStatusOne) {
  Child child({"-conf", WriteConfig(address_->password + "-wrong").string()}, dir_.path(), "bad");
  ASSERT_EQ(child.Wait(kStartDeadline), 1) << child.Out() << child.Err();
  const std::string err = child.Err();
  const std::string logs = (dir_.path() / "logs").string();
  const std::string tail = "\nfor more info, see '" + logs + "'\n";
  ASSERT_TRUE(err.ends_with(tail)) << err;
  const std::string text = err.substr(0, err.size() - tail.size());
  EXPECT_NE(text.find("Access denied"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // The record of the failure, with its call stack, is in the log file.
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find(text), std::string::npos) << log;
  EXPECT_NE(log.find("- ("), std::string::npos) << log;
  // Frames name their functions, also in a build without debug information.
  EXPECT_NE(log.find(") main"), std::string::npos) << log;
  EXPECT_EQ(log.find(") \n"), std::string::npos) << log;
}

TEST_F(E2eService, ServerRestartsWhilePortIsTaken) {
  auto first = Start("first");
  WaitServing(*first);
  auto second = Start("second");
  // Two failed serves, 9 s apart, and the process runs on.
  const auto end = std::chrono::steady_clock::now() + kStartDeadline;
  std::size_t failures = 0;
  std::string out;
  while (std::chrono::steady_clock::now() < end && failures < 2) {
    ASSERT_TRUE(second->Alive()) << second->Out() << second->Err();
    std::this_thread::sleep_for(200ms);
    out = second->Out();
    failures = 0;
    for (std::size_t at = out.find("startAdminService: "); at != std::string::npos;
         at = out.find("startAdminService: ", at + 1)) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2u) << out;
  EXPECT_TRUE(out.starts_with(InitLines())) << out;
  EXPECT_TRUE(second->Alive());
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find(": startAdminService: error="), std::string::npos) << log;
  EXPECT_TRUE(first->Alive());
}

TEST_F(E2eLogin, LoginThenAuthOnTheWire) {
  auto service = Start("service");
  WaitServing(*service);
  const platform::Json login = Login("c-admin", "&app=quillx&ver=81.3");
  ASSERT_EQ(login["code"], 200) << login.dump();
  const std::string token = login["data"]["token"];
  EXPECT_EQ(token.size(), 59u);
  const std::int64_t expire = login["data"]["expire"];
  EXPECT_NEAR(static_cast<double>(expire), (Now() + 2592000) * 1000.0, 120000.0);
  EXPECT_EQ(login["data"].begin().key(), "expire");

  const platform::Json auth = GetJson(port_, "/api/auth?t=" + token);
  ASSERT_EQ(auth["code"], 200) << auth.dump();
  const platform::Json& d = auth["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"expire", "login", "roles", "uid"}));
  EXPECT_EQ(d["login"], "13800000001");
  EXPECT_EQ(d["uid"], std::to_string(kAdminBit | 13800000001ULL));
  EXPECT_EQ(d["roles"].dump(),
            R"([{"idx":1,"mask":"000001","memo":"","name":"管理员","role":"1099511627776"}])");
  const std::string exp = d["expire"];
  EXPECT_EQ(exp.size(), 19u);
  EXPECT_EQ(exp.substr(4, 1) + exp.substr(7, 1) + exp.substr(10, 1) + exp.substr(13, 1), "-- :");
  EXPECT_EQ(auth.value("mesg", ""), "");

  // The login record names the user and the app, never the token.
  const std::string log = ReadFile(dir_.path() / "logs" / "login.log");
  EXPECT_NE(log.find("login successful"), std::string::npos) << log;
  EXPECT_NE(log.find("quillx"), std::string::npos) << log;
  EXPECT_NE(log.find("管理员"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;

  // A user without roles: an empty list. Tokens checked at the wrong place fail there.
  const std::string plain = Login("c-plain")["data"]["token"];
  EXPECT_EQ(GetJson(port_, "/api/auth?t=" + plain)["data"]["roles"], platform::Json::array());
  const platform::Json wrongLocal = GetJson(port_, "/api/auth?t=c-admin");
  EXPECT_EQ(wrongLocal["code"], 401);
  const platform::Json wrongCentral = Login(token);
  EXPECT_EQ(wrongCentral["code"], 401);
  EXPECT_EQ(wrongCentral["mesg"], "invalid token");
  EXPECT_EQ(GetJson(port_, "/api/auth")["code"], 400);
  EXPECT_EQ(Login("c-admin", "&app=bogus")["code"], 500);
}

// Many logins at once, to two accounts and two applications: each ends its account's earlier
// token of the application, and none fails on the locks that the others hold.
TEST_F(E2eLogin, LoginsAtOnceAllSucceed) {
  auto service = Start("service");
  WaitServing(*service);
  constexpr int kCallers = 16;
  constexpr int kEach = 6;
  std::atomic<int> refused{0};
  std::string firstRefusal;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const platform::Json got = Login(c % 2 == 0 ? "c-admin" : "c-plain",
                                         (c + i) % 3 == 0 ? "&app=quillops" : "&app=quillx");
        if (got.value("code", 0) == 200) continue;
        std::lock_guard<std::mutex> hold(mu);
        if (refused++ == 0) firstRefusal = got.dump();
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(refused.load(), 0) << firstRefusal;
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.tokens WHERE app IN ('quillx','quillops') "
                        "AND valid>UNIX_TIMESTAMP()")
                .value_or("NULL"),
            "4");
}

// Logins that time out waiting for their turn at issuing fail alone: they release no lock
// that they did not take (no report of one), and the logins that come after them succeed.
TEST_F(E2eLogin, LoginsThatTimeOutWaitingForTheirTurnReleaseNothing) {
  auto service = Start("service");
  WaitServing(*service);
  // The turn of the issues, held by another session of the database.
  ASSERT_EQ(db_->Scalar("SELECT GET_LOCK('tokens.vantor', 0)"), "1");
  support::Connection watch(*address_);
  const auto waiting = [&] {
    return std::stoi(watch
                         .Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                 "DB='vantor' AND INFO LIKE 'SELECT GET_LOCK(%'")
                         .value_or("0"));
  };
  constexpr int kCallers = 6;
  std::vector<std::int64_t> codes(2 * kCallers, 0);
  const auto wave = [&](int first) {
    std::vector<std::thread> callers;
    for (int i = first; i < first + kCallers; ++i) {
      callers.emplace_back([&, i] {
        const std::string central = i % 2 ? "c-admin" : "c-plain";
        codes[i] =
            Call(port_, "GET", "/api/login?t=" + central + "&app=quillx", "", 60s).value("code", 0);
      });
    }
    return callers;
  };
  // The first wave waits out its 10 s; the second starts waiting 4 s later and gets its turns
  // once the lock is free.
  std::vector<std::thread> late = wave(0);
  ASSERT_TRUE(Eventually([&] { return waiting() == kCallers; }));
  std::this_thread::sleep_for(4s);
  std::vector<std::thread> later = wave(kCallers);
  for (std::thread& t : late) t.join();
  db_->Exec("DO RELEASE_LOCK('tokens.vantor')");
  for (std::thread& t : later) t.join();
  for (int i = 0; i < 2 * kCallers; ++i) EXPECT_EQ(codes[i], i < kCallers ? 500 : 200) << i;
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_EQ(log.find("was not held"), std::string::npos) << log;
  EXPECT_EQ(Login("c-admin", "&app=quillops")["code"], 200);
}

// API-call records reach the collector (the caller's traceparent samples them) and the debug
// log (it does not) with every token and gateway key masked: in an argument bag of more
// members than outside JSON may have, in the login reply, in the gateway list and in the URL
// that the refusal of an unreadable body echoes.
TEST_F(E2eLogin, ApiRecordsNeverCarryASecretInClear) {
  loggingCfg_ = "debug: true, ";
  auto service = Start("service");
  WaitServing(*service);
  const std::string token = Login("c-admin")["data"]["token"];
  db_->Exec(
      "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:7',1,'t',1,1)");
  std::vector<std::string> secrets{token, GetJson(port_, "/api/networks")["data"][0]["key"]};
  std::string many;
  for (int i = 0; i <= 4096; ++i) many += "&x" + std::to_string(i) + "=1";
  for (const char* flags : {"01", "00"}) {
    const std::string head = std::string(
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\ntraceparent: "
                                 "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-") +
                             flags + "\r\n";
    EXPECT_EQ(support::http::RoundTrip(port_, "GET /api/version?t=" + token + many + head + "\r\n")
                  .status,
              200);
    const support::http::Response in =
        support::http::RoundTrip(port_, "GET /api/login?t=c-plain&app=quillops" + head + "\r\n");
    secrets.push_back(platform::ParseJson(in.body)["data"]["token"]);
    support::http::RoundTrip(port_, "GET /api/networks" + head + "\r\n");
    const support::http::Response refused = support::http::RoundTrip(
        port_, "POST /api/node?t=" + token + head +
                   "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n[");
    EXPECT_EQ(platform::ParseJson(refused.body)["data"]["func"], "parseArgs") << refused.body;
  }

  // The sampled records, by path.
  std::map<std::string, platform::Json> sampled;
  const auto posted = [&] {
    std::string all;
    for (const standin::Recorded& r : central_.Requests()) {
      if (r.path != "/api/submit") continue;
      all += r.body;
      for (const platform::Json& rec : platform::ParseJson(r.body))
        if (rec["traceparent"].get<std::string>().ends_with("-01")) sampled[rec["api_path"]] = rec;
    }
    return all;
  };
  const fs::path log = dir_.path() / "logs" / "log";
  ASSERT_TRUE(Eventually([&] {
    posted();
    const std::string text = ReadFile(log);
    return sampled.size() == 4 && text.find("x4096") != std::string::npos &&
           text.find("parseArgs") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_NE(sampled["/api/version"]["args"].get<std::string>().find(R"("t":["******"],"x0":["1"])"),
            std::string::npos);
  EXPECT_NE(sampled["/api/login"]["reply"].get<std::string>().find(R"("token":"******")"),
            std::string::npos);
  EXPECT_NE(sampled["/api/networks"]["reply"].get<std::string>().find(R"("key":"******")"),
            std::string::npos);
  EXPECT_NE(sampled["/api/node"]["reply"].get<std::string>().find(R"("uri":"/api/node?******")"),
            std::string::npos);
  const std::string records = posted();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(records.find(secret), std::string::npos) << secret;
    for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs"))
      EXPECT_EQ(ReadFile(f.path()).find(secret), std::string::npos) << f.path() << " " << secret;
  }
}

TEST_F(E2eLogin, VersionGateTtlRuleAndDeveloperApps) {
  auto service = Start("service", "dev_role: 2\n");
  WaitServing(*service);
  struct Case {
    std::string tail;
    int code;
  };
  const std::vector<Case> cases = {
      {"&app=quillx&ver=80.9", 412},
      {"&app=quillx&ver=1", 412},
      {"&app=quillops&ver=42.0", 412},
      {"&app=quillx&ver=81.0", 200},
      {"&app=quillx&ver=0.9", 200},
      {"&app=quillx&ver=beta", 200},
      {"&app=quillx", 200},
      {"&app=atrium&ver=1.0", 200},
      {"&ttl=59", 400},
      {"&ttl=60", 200},
      {"&ttl=2592001", 400},
      {"", 200},
  };
  for (const Case& k : cases) {
    const platform::Json reply = Login("c-plain", k.tail);
    EXPECT_EQ(reply["code"], k.code) << k.tail << " " << reply.dump();
    if (k.code == 412) {
      EXPECT_EQ(reply["mesg"], "客户端版本过低");
    } else if (k.code == 400) {
      EXPECT_NE(reply["mesg"].get<std::string>().find("必须在60"), std::string::npos);
    }
  }
  // A second login for the empty app ended the first one's row; developer logins keep both.
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.tokens WHERE login=13800000002 AND app='' "
                        "AND valid>UNIX_TIMESTAMP()"),
            "1");
  ASSERT_EQ(Login("c-dev", "&app=quillx&ver=90")["code"], 200);
  ASSERT_EQ(Login("c-dev", "&app=quillx&ver=90")["code"], 200);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.tokens WHERE login=13800000003 AND "
                        "app='*quillx' AND valid>UNIX_TIMESTAMP()"),
            "2");
  EXPECT_EQ(db_->Scalar("SELECT name FROM vantor.role WHERE id=2"), "role_developer");
  const std::string log = ReadFile(dir_.path() / "logs" / "login.log");
  EXPECT_NE(log.find("*quillx"), std::string::npos) << log;
}

// Only indexes 2..24 name a developer role; 1 is the administrator's and is refused with a
// logged failure, anything else names none and logs nothing, and the service starts alike.
TEST_F(E2eLogin, DeveloperRoleIndexRange) {
  struct Case {
    int devRole;
    bool named;
    bool refusalLogged;
  };
  for (const Case& k : std::vector<Case>{
           {1, false, true}, {0, false, false}, {25, false, false}, {24, true, false}}) {
    db_->RecreateDatabase("vantor");
    fs::remove_all(dir_.path() / "logs");
    auto service = Start("service", "dev_role: " + std::to_string(k.devRole) + "\n");
    WaitServing(*service);
    EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.role WHERE name='role_developer'"),
              k.named ? "1" : "0")
        << k.devRole;
    const std::string log = ReadFile(dir_.path() / "logs" / "log");
    EXPECT_EQ(log.find("invalid role index") != std::string::npos, k.refusalLogged)
        << k.devRole << "\n"
        << log;
  }
}

// Debug mode decides the CORS policy: outside it only the configured domains (and their
// sub-domains) are admitted, in it every origin.
TEST_F(E2eService, CorsPolicyFollowsDebugMode) {
  const auto allowed = [this](const std::string& origin) {
    return support::http::RoundTrip(port_,
                                    "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Origin: " +
                                        origin + "\r\n\r\n")
        .Header("Access-Control-Allow-Origin");
  };
  {
    auto service = Start("plain", "cors: [\"ops.example\"]\n");
    WaitServing(*service);
    EXPECT_EQ(allowed("https://a.ops.example"), "https://a.ops.example");
    EXPECT_EQ(allowed("https://elsewhere.example"), "");
  }
  loggingCfg_ = "debug: true, ";
  auto service = Start("debug", "cors: [\"ops.example\"]\n");
  WaitServing(*service);
  EXPECT_EQ(allowed("https://elsewhere.example"), "https://elsewhere.example");
  EXPECT_EQ(Get(port_, "/api").substr(0, 15), "HTTP/1.1 200 OK");
}

// The server as clients meet it: the framing it refuses, the close it announces, the open
// files it may use and the slow clients it serves beside the others.
TEST_F(E2eService, ServerRefusesDoubtfulFramingAndAnnouncesItsClose) {
  // Started with a low soft limit of open files, which it raises to the hard limit.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ::setrlimit(RLIMIT_NOFILE, &low);
  auto service = Start("service");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  WaitServing(*service);

  const std::string limits = ReadFile("/proc/" + std::to_string(service->Pid()) + "/limits");
  std::istringstream line(limits.substr(limits.find("Max open files") + 14));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits;

  // A body that is itself a request is refused, never run as a second one.
  const std::string inner = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"xchunked", "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked, identity", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& [coding, status] : cases) {
    support::http::RawClient c(port_);
    c.Send("POST /api/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
           inner);
    const std::string raw = c.ReadToClose();
    EXPECT_TRUE(raw.starts_with(status)) << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("V901"), std::string::npos) << raw;
  }

  // A response after which the server closes says so.
  support::http::RawClient closing(port_);
  closing.Send("GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.ReadResponse().Header("Connection"), "close");
  EXPECT_TRUE(closing.PeerClosed());

  // Clients that never finish their head or body do not keep others waiting.
  std::vector<std::unique_ptr<support::http::RawClient>> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<support::http::RawClient>(port_));
    slow.back()->Send("POST /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    slow.push_back(std::make_unique<support::http::RawClient>(port_));
    slow.back()->Send("GET /api/version HTTP/1.1\r\nHost: x\r\n");
  }
  EXPECT_TRUE(Get(port_, "/api/version").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(service->Alive());
}

// With few descriptors (the service's limit lowered to a few hundred), a crowd of idle
// connections past the limit shuts nobody out: the connections idle longest are closed to
// make room, the WebSocket sessions are not, new and kept-alive connections are answered
// throughout, and the service does not spin while it stays at the limit.
TEST_F(E2eService, IdleConnectionsPastTheDescriptorLimitMakeRoom) {
  constexpr int kLimit = 384;
  constexpr int kIdle = 600;
  const fs::path conf = WriteConfig(address_->password);
  Child service({"--nofile=" + std::to_string(kLimit), VANTOR_BINARY, "-conf", conf.string()},
                dir_.path(), "service", "/usr/bin/prlimit");
  WaitServing(service);
  // Opened first, so that they are the oldest.
  support::http::RawClient gateway(port_);
  gateway.Send(support::http::WsUpgrade("/api/ws?chan=idle", "kestrel/e2e"));
  ASSERT_EQ(gateway.ReadResponse().status, 101);
  support::http::RawClient kept(port_, 20s);

  // Before the fix a new connection waited in the backlog until idle ones timed out (60 s).
  const auto version = [](support::http::RawClient& c) {
    c.Send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadResponse().status;
  };
  const auto probe = [&] {
    support::http::RawClient fresh(port_, 20s);
    EXPECT_EQ(version(fresh), 200);
    EXPECT_EQ(version(kept), 200);
  };
  std::vector<std::unique_ptr<support::http::RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<support::http::RawClient>(port_, 20s));
    if (i % 10 == 9) {
      ASSERT_NO_FATAL_FAILURE(probe());
    }
  }
  probe();
  // Everything that came has been taken in, and the service rests at the limit.
  const double cpu = support::CpuSeconds(service.Pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(support::CpuSeconds(service.Pid()) - cpu, 1.0);
  probe();

  EXPECT_TRUE(idle.front()->HungUp());
  EXPECT_FALSE(idle.back()->HungUp());
  EXPECT_FALSE(gateway.HungUp());
  EXPECT_NE(ReadFile(dir_.path() / "logs" / "log").find("connections that waited longest"),
            std::string::npos);

  // WebSocket sessions are never closed to make room, and they stop below the reserve: past
  // their bound an upgrade is refused before the handshake, and new connections are served on.
  idle.clear();
  std::vector<std::unique_ptr<support::http::RawClient>> gateways;
  int status = 101;
  while (status == 101 && gateways.size() < kLimit) {
    gateways.push_back(std::make_unique<support::http::RawClient>(port_, 20s));
    gateways.back()->Send(support::http::WsUpgrade("/api/ws?chan=idle", "kestrel/e2e"));
    status = gateways.back()->ReadResponse().status;
  }
  EXPECT_EQ(status, 503);
  gateways.pop_back();
  for (const auto& g : gateways) EXPECT_FALSE(g->HungUp());
  EXPECT_FALSE(gateway.HungUp());
  support::http::RawClient fresh(port_, 20s);
  EXPECT_EQ(version(fresh), 200);
  EXPECT_TRUE(service.Alive());
}

// ---------------------------------------------------------------------------------------
// Uploads and downloads on the wire, behind this service's token check.

constexpr char kOctet[] = "application/octet-stream";
constexpr char kForm[] = "application/x-www-form-urlencoded";

std::string UploadAnswer(int code, const std::string& mesg) {
  return "{\"mesg\":\"" + mesg + "\",\"code\":" + std::to_string(code) + "}\n";
}
std::string Awaiting(const std::string& idx) {
  return "{\"data\":\"" + idx + "\",\"mesg\":\"awaiting next chunk\",\"code\":100}\n";
}
const std::string kUploaded =
    "{\"data\":\"\",\"mesg\":\"file uploaded successfully\",\"code\":200}\n";

std::string PostRequest(const std::string& target, const std::string& type, const std::string& body,
                        std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

// Every file below dir, relative to it, sorted.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporaries of chunk being written in dir, sorted.
std::vector<std::string> Temporaries(const fs::path& dir, const std::string& chunk) {
  std::vector<std::string> out;
  for (const std::string& f : FilesBelow(dir))
    if (f.starts_with(chunk + ".tmp")) out.push_back(f);
  return out;
}

class E2eUpload : public E2eLogin {
 protected:
  support::http::Response Upload(const std::string& query, const std::string& type,
                                 const std::string& body = "") {
    return support::http::RoundTrip(port_,
                                    PostRequest("/api/upload?" + query, type, body, body.size()));
  }
  support::http::Response Fetch(const std::string& target,
                                const std::vector<std::string>& headers = {}) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    return support::http::RoundTrip(port_, req + "\r\n");
  }
  fs::path Queue() const { return dir_.path() / "queue"; }
  fs::path Store() const { return dir_.path() / "store"; }
  // Octet-stream uploads to query, one for each of bodies, that have each sent the first half
  // and go on writing their temporary of chunk in wdir.
  std::vector<std::unique_ptr<support::http::RawClient>> HalfSent(
      const std::string& query, const std::vector<std::string>& bodies, const fs::path& wdir,
      const std::string& chunk) {
    std::vector<std::unique_ptr<support::http::RawClient>> streams;
    for (const std::string& body : bodies) {
      streams.push_back(std::make_unique<support::http::RawClient>(port_, 30s));
      streams.back()->Send(PostRequest("/api/upload?" + query, kOctet,
                                       body.substr(0, body.size() / 2), body.size()));
    }
    const auto writers = [&] { return Temporaries(wdir, chunk).size(); };
    for (int i = 0; i < 300 && writers() < bodies.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(writers(), bodies.size());
    return streams;
  }
};

TEST_F(E2eUpload, ProtocolRefusalsCapAndRateControl) {
  uploadCfg_ = "limit: 250, chunk: 100, conns: 1, cors: true, ";
  auto service = Start("service");
  WaitServing(*service);
  EXPECT_EQ(Fetch("/api/upload?spec").body,
            "{\"check\":false,\"chunk\":100,\"conns\":1,\"limit\":250,\"verify\":false}\n");
  EXPECT_EQ(
      support::http::RoundTrip(port_, "OPTIONS /api/upload HTTP/1.1\r\nHost: h\r\n\r\n").status,
      200);

  // Tokens this service did not issue (without "t", the default one of host and name) are
  // refused with the check's own text, before any chunk is written.
  const std::string unknown = GetJson(port_, "/api/auth?t=bogus")["mesg"];
  ASSERT_FALSE(unknown.empty());
  const platform::Json bogus =
      platform::ParseJson(Upload("t=bogus&name=a&cnt=1&idx=1", kOctet, "abc").body);
  EXPECT_EQ(bogus["code"], 403);
  EXPECT_EQ(bogus["mesg"], unknown);
  const platform::Json none = platform::ParseJson(Upload("name=a&cnt=1&idx=1", kOctet, "abc").body);
  EXPECT_EQ(none["code"], 403);
  EXPECT_EQ(none["mesg"], "token empty or too short");
  EXPECT_EQ(FilesBelow(Queue()), std::vector<std::string>{});

  const std::string token = Login("c-plain")["data"]["token"];
  const std::string t = "t=" + token + "&";
  EXPECT_EQ(Upload(t + "name=f.bin&cnt=3&idx=3", kOctet, "ccc").body, Awaiting("1"));
  EXPECT_EQ(Upload(t + "name=f.bin&cnt=3&idx=1", kOctet, "aaa").body, Awaiting("2"));
  EXPECT_EQ(Upload(t + "name=f.bin&cnt=3", kForm).body, Awaiting("2"));
  const support::http::Response done = Upload(t + "name=f.bin&cnt=3&idx=2", kOctet, "bbb");
  EXPECT_EQ(done.body, kUploaded);
  EXPECT_EQ(done.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Fetch("/dl/f.bin").body, "aaabbbccc");

  struct Case {
    std::string query;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"name=s&size=2", "x", UploadAnswer(400, "size mismatch")},
      {"name=m&md5=00000000000000000000000000000000", "abc",
       UploadAnswer(400,
                    "md5 mismatch, given: 00000000000000000000000000000000, actual: "
                    "900150983cd24fb0d6963f7d28e17f72")},
      {"name=cap", std::string(2148, 'x'), UploadAnswer(400, "chunk size 2148 exceeds limit 100")},
      {"name=cap", std::string(2149, 'x'), UploadAnswer(413, "read limit exceeded")},
      {"name=a%00b", "x", UploadAnswer(400, "invalid 'name': not a single path component")},
      {"name=big&cnt=3&idx=1", std::string(100, 'b'), Awaiting("2")},
      {"name=big&cnt=3&idx=2", std::string(100, 'b'), Awaiting("3")},
      {"name=big&cnt=3&idx=3", std::string(100, 'b'), UploadAnswer(413, "file too large")},
      // A directory of the store: the failure names the files as the upload does.
      {"name=sub", "x",
       R"({"data":"rename .sub sub: is a directory","mesg":"internal server error","code":500})"
       "\n"},
  };
  fs::create_directories(Store() / "sub");
  for (const Case& c : cases)
    EXPECT_EQ(Upload(t + c.query, kOctet, c.body).body, c.want) << c.query;
  // Only the two chunks that fit the limit were kept.
  EXPECT_EQ(FilesBelow(Queue()),
            (std::vector<std::string>{token + "/big.chunk_1_of_3", token + "/big.chunk_2_of_3"}));
  EXPECT_EQ(FilesBelow(Store()), std::vector<std::string>{"f.bin"});

  // A second request of the token while one is still sending its chunk.
  support::http::RawClient slow(port_, 30s);
  slow.Send(PostRequest("/api/upload?" + t + "name=r&cnt=2", kOctet, "abc", 6));
  const auto writing = [&] { return Temporaries(Queue() / token, "r.chunk_1_of_2").size() == 1; };
  for (int i = 0; i < 1000 && !writing(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(writing());
  EXPECT_EQ(Upload(t + "name=r&cnt=2", kForm).body,
            UploadAnswer(429, "rate control: too many requests"));
  slow.Send("def");
  EXPECT_EQ(slow.ReadResponse().body, Awaiting("2"));
  EXPECT_EQ(Upload(t + "name=r&cnt=2&idx=2", kOctet, "!").body, kUploaded);
  EXPECT_EQ(ReadFile(Store() / "r"), "abcdef!");
  // The handler's own log lines reach the service log.
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find("read limit exceeded"), std::string::npos) << log;
}

// Writers of one chunk at once each write a temporary of their own: none fails, each one that
// ends puts its whole chunk in place, and the chunk is the last of them.
TEST_F(E2eUpload, WritersOfOneChunkAtOnce) {
  uploadCfg_ = "limit: 1048576, ";
  auto service = Start("service");
  WaitServing(*service);
  const std::string token = Login("c-plain")["data"]["token"];
  const std::string query = "t=" + token + "&name=w&cnt=2&idx=1";
  const fs::path wdir = Queue() / token;
  const fs::path chunk = wdir / "w.chunk_1_of_2";
  constexpr std::size_t kStreams = 8, kSize = 64 << 10;
  const auto body = [](char c) { return std::string(kSize, c); };
  const auto streamed = [&](std::size_t i) { return body(static_cast<char>('a' + i)); };
  // The chunk's bytes in short: their count, and the byte of each run.
  const auto runs = [](const std::string& s) {
    std::string out = std::to_string(s.size()) + " ";
    for (std::size_t i = 0; i < s.size(); ++i)
      if (i == 0 || s[i] != s[i - 1]) out += s[i];
    return out;
  };

  // Every streamed writer sends half its chunk and goes on writing its temporary...
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kStreams; ++i) bodies.push_back(streamed(i));
  const auto streams = HalfSent(query, bodies, wdir, "w.chunk_1_of_2");
  // ...while form writers store theirs whole.
  for (const char c : {'x', 'y'}) {
    const std::string form =
        "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w\"\r\n\r\n" + body(c) +
        "\r\n--zz--\r\n";
    EXPECT_EQ(Upload(query, "multipart/form-data; boundary=zz", form).body, Awaiting("2"));
    EXPECT_EQ(runs(ReadFile(chunk)), runs(body(c)));
  }
  // Half the streams end one after the other, each a whole write that takes the chunk's place;
  // the rest end at once, and one of theirs stays.
  for (std::size_t i = 0; i < kStreams / 2; ++i) {
    streams[i]->Send(streamed(i).substr(kSize / 2));
    EXPECT_EQ(streams[i]->ReadResponse().body, Awaiting("2")) << i;
    EXPECT_EQ(runs(ReadFile(chunk)), runs(streamed(i))) << i;
  }
  std::set<std::string> ends;
  for (std::size_t i = kStreams / 2; i < kStreams; ++i) {
    ends.insert(streamed(i));
    streams[i]->Send(streamed(i).substr(kSize / 2));
  }
  for (std::size_t i = kStreams / 2; i < kStreams; ++i)
    EXPECT_EQ(streams[i]->ReadResponse().body, Awaiting("2")) << i;
  const std::string last = ReadFile(chunk);
  EXPECT_TRUE(ends.contains(last)) << runs(last);
  EXPECT_EQ(FilesBelow(Queue()), std::vector<std::string>{token + "/w.chunk_1_of_2"});
  EXPECT_EQ(Upload("t=" + token + "&name=w&cnt=2&idx=2", kOctet, "!").body, kUploaded);
  EXPECT_EQ(runs(ReadFile(Store() / "w")), runs(last + "!"));
}

// Writers of one name with one chunk each complete the set at once: a join leaves the others
// writing, each one that ends stores its whole file again, and the file is the last of them.
TEST_F(E2eUpload, WritersOfOneCompleteSetAtOnce) {
  uploadCfg_ = "limit: 1048576, ";
  auto service = Start("service");
  WaitServing(*service);
  const std::string token = Login("c-plain")["data"]["token"];
  const std::string query = "t=" + token + "&name=s";
  const fs::path wdir = Queue() / token;
  constexpr std::size_t kStreams = 6, kSize = 64 << 10;
  // Writer i sends kSize + i bytes 'a' + i.
  const auto letter = [](std::size_t i) { return std::string(1, static_cast<char>('a' + i)); };
  const auto body = [&](std::size_t i) { return std::string(kSize + i, letter(i)[0]); };
  // Which body the stored file is, or why it is none.
  const auto stored = [&]() -> std::string {
    const std::string s = ReadFile(Store() / "s");
    for (std::size_t i = 0; i <= kStreams; ++i)
      if (s == body(i)) return letter(i);
    return "none of " + std::to_string(s.size()) + " bytes";
  };
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kStreams; ++i) bodies.push_back(body(i));
  const auto streams = HalfSent(query, bodies, wdir, "s.chunk_1_of_1");
  const auto writers = [&] { return Temporaries(wdir, "s.chunk_1_of_1").size(); };

  // One after the other, a multipart writer among them: each stores its file, and the joins
  // leave the writers still at work alone.
  for (std::size_t i = 0; i < kStreams / 2; ++i) {
    streams[i]->Send(bodies[i].substr(bodies[i].size() / 2));
    EXPECT_EQ(streams[i]->ReadResponse().body, kUploaded) << i;
    EXPECT_EQ(stored(), letter(i));
    EXPECT_EQ(writers(), kStreams - i - 1);
    if (i != 0) continue;
    const std::string form =
        "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s\"\r\n\r\n" +
        body(kStreams) + "\r\n--zz--\r\n";
    EXPECT_EQ(Upload(query, "multipart/form-data; boundary=zz", form).body, kUploaded);
    EXPECT_EQ(stored(), letter(kStreams));
  }
  // The rest at once: one of theirs stays.
  std::string ends;
  for (std::size_t i = kStreams / 2; i < kStreams; ++i) {
    ends += letter(i);
    streams[i]->Send(bodies[i].substr(bodies[i].size() / 2));
  }
  for (std::size_t i = kStreams / 2; i < kStreams; ++i)
    EXPECT_EQ(streams[i]->ReadResponse().body, kUploaded) << i;
  EXPECT_NE(ends.find(stored()), std::string::npos) << stored();
  EXPECT_EQ(FilesBelow(Queue()), std::vector<std::string>{});
}

// Without a chunk size a file comes in one request: the file-size limit caps the body.
TEST_F(E2eUpload, OneRequestUpToTheFileLimit) {
  uploadCfg_ = "limit: 67108864, ";
  auto service = Start("service");
  WaitServing(*service);
  EXPECT_EQ(Fetch("/api/upload?spec").body,
            "{\"check\":false,\"chunk\":0,\"conns\":0,\"limit\":67108864,\"verify\":false}\n");
  const std::string t = "t=" + Login("c-plain")["data"]["token"].get<std::string>() + "&";
  const std::size_t size = 40 << 20;
  support::http::RawClient client(port_, 60s);
  client.Send(
      PostRequest("/api/upload?" + t + "name=whole.bin", kOctet, std::string(size, 'w'), size));
  EXPECT_EQ(client.ReadResponse().body, kUploaded);
  EXPECT_EQ(fs::file_size(Store() / "whole.bin"), size);
}

TEST_F(E2eUpload, VerifyModeWaitsForTheConfirmation) {
  uploadCfg_ = "limit: 1000, verify: true, isolated: true, ";
  auto service = Start("service");
  WaitServing(*service);
  const std::string token = Login("c-plain")["data"]["token"];
  const std::string t = "t=" + token + "&";
  EXPECT_EQ(Upload(t + "name=v&cnt=2&idx=2", kOctet, "def").body, Awaiting("1"));
  EXPECT_EQ(Upload(t + "name=v&cnt=2&idx=1", kOctet, "abc").body, Awaiting("0"));
  EXPECT_EQ(Upload(t + "name=v", kForm).body, Awaiting("0"));
  EXPECT_FALSE(fs::exists(Store() / token / "v"));
  EXPECT_EQ(Upload(t + "name=v&md5=e80b5017098950fc58aad83c8c14978e", kForm).body, kUploaded);
  EXPECT_EQ(Fetch("/dl/" + token + "/v").body, "abcdef");
}

TEST_F(E2eUpload, DownloadsOfTheStoreAndTheJanitor) {
  fs::create_directories(Store() / "sub");
  fs::create_directories(Store() / "site");
  std::ofstream(Store() / "f.txt") << "0123456789";
  std::ofstream(Store() / "sub" / "a.bin") << "sub file";
  std::ofstream(Store() / "site" / "index.html") << "<p>site</p>";
  std::ofstream(Store() / "q\"x\r\ny.txt") << "odd";
  std::ofstream(Store() / "old") << "old";
  std::ofstream(Store() / "young") << "young";
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(Store() / "old", now - 25h);
  fs::last_write_time(Store() / "young", now - 23h);
  fs::last_write_time(Store() / "sub" / "a.bin", now - 100h);
  fs::last_write_time(Store() / "sub", now - 100h);
  auto service = Start("service");
  WaitServing(*service);

  // The first janitor pass runs at start: only the top-level file a day old goes.
  for (int i = 0; i < 500 && fs::exists(Store() / "old"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(Store() / "old"));
  EXPECT_TRUE(fs::exists(Store() / "young"));
  EXPECT_TRUE(fs::exists(Store() / "sub" / "a.bin"));

  const support::http::Response whole = Fetch("/dl/f.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  const std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(Fetch("/dl/f.txt", {"If-Modified-Since: " + modified}).status, 304);
  const support::http::Response part = Fetch("/dl/f.txt", {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(Fetch("/dl/site/").body, "<p>site</p>");
  const support::http::Response listing = Fetch("/dl/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a.bin"), std::string::npos) << listing.body;
  EXPECT_EQ(Fetch("/dl/none").status, 404);

  const support::http::Response attached = Fetch("/fdl/sub/a.bin");
  EXPECT_EQ(attached.status, 200);
  EXPECT_EQ(attached.body, "sub file");
  EXPECT_EQ(attached.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(attached.Header("Content-Disposition"), "attachment; filename=a.bin");
  EXPECT_EQ(Fetch("/fdl/q%22x%0D%0Ay.txt").Header("Content-Disposition"),
            "attachment; filename=qxy.txt");
  const support::http::Response missing = Fetch("/fdl/none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.substr(0, 14), "file not found");
  // The store and its directories are no files, and no answer shows where they lie.
  for (const char* target : {"/fdl/sub", "/fdl/sub/", "/fdl/"}) {
    const support::http::Response dir = Fetch(target);
    EXPECT_EQ(dir.status, 404) << target;
    EXPECT_EQ(dir.body, "file not found\n") << target;
  }
  for (const char* target : {"/dl/", "/dl/sub/", "/dl/sub", "/dl/none", "/fdl/none"})
    EXPECT_EQ(Fetch(target).body.find(dir_.path().string()), std::string::npos) << target;

  // The configuration lies one level above the store: no mount may hand it out.
  for (const char* target :
       {"/dl/../vantor.yaml", "/dl/%2e%2e/vantor.yaml", "/dl/%2e%2e%2fvantor.yaml",
        "/fdl/../vantor.yaml", "/fdl/%2e%2e/vantor.yaml", "/fdl/%2e%2e%2fvantor.yaml",
        "/fdl/sub/%2e%2e/%2e%2e/vantor.yaml"}) {
    const support::http::Response r = Fetch(target);
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("token_seed"), std::string::npos) << target;
  }
}

// Networks through the real binary: two accounts, number ranges and the geocoder stand-in.
class E2eNetworks : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    standin::ServeRegeo(central_, "amap-e2e-key");
  }
  std::unique_ptr<Child> StartWithRanges(const std::string& extra = "") {
    return Start("service",
                 "net_alloc: [[10000, 10002], [20000, 29999]]\namap_key: amap-e2e-key\n"
                 "amap_addr: \"" +
                     central_.BaseURL() + "\"\n" + extra);
  }
  platform::Json Post(const std::vector<std::pair<std::string, std::string>>& form,
                      const std::string& path = "/api/network") {
    return SendForm(port_, "POST", path, form);
  }
  platform::Json Delete(const std::string& token, const std::string& name) {
    const support::http::Response r = support::http::RoundTrip(
        port_, "DELETE /api/network?t=" + token + "&name=" + nimbus::QueryEscape(name) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return platform::ParseJson(r.body);
  }
};

TEST_F(E2eNetworks, CreateEditListDeleteAndTheGatewayList) {
  auto service = StartWithRanges();
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  const std::string other = Login("c-admin")["data"]["token"];

  // Creation: the record with the new identifier, zero times and empty location fields; the
  // row has the location the geocoder computed from the position.
  const platform::Json created = Post({{"t", mine},
                                       {"name", "B:"},
                                       {"title", "Home"},
                                       {"props", "latitude:30.5,longitude:120.25"}});
  ASSERT_EQ(created["code"], 200) << created.dump();
  EXPECT_EQ(platform::WriteJson(created["data"]),
            R"({"props":{"latitude":"30.5","longitude":"120.25"},"name":"B:10000","title":"Home",)"
            R"("country":"","province":"","city":"","district":"","owner":13800000002,)"
            R"("created":0,"updated":0})");
  EXPECT_EQ(db_->Scalar("SELECT CONCAT_WS('|',country,province,city,district,owner) FROM "
                        "vantor.network WHERE name='B:10000'"),
            "中国|P30.5|C120.25|D120.25,30.5|13800000002");
  EXPECT_EQ(central_.Requests().back().Query().at("key").at(0), "amap-e2e-key");
  ASSERT_EQ(Post({{"t", mine}, {"name", "B:"}, {"title", "Shop"}})["data"]["name"], "B:10001");
  ASSERT_EQ(Post({{"t", mine}, {"name", "B:"}, {"title", "Shed"}})["data"]["name"], "B:10002");
  ASSERT_EQ(Post({{"t", other}, {"name", "B:"}})["data"]["name"], "B:20000");
  EXPECT_EQ(db_->Scalar("SELECT props FROM vantor.network WHERE name='B:10001'"), "{}");

  // Edit: the merged properties in the reply; the forbidden keys and foreign networks.
  const platform::Json edited =
      Post({{"t", mine}, {"name", "B:10000"}, {"props", "color:red,latitude:"}});
  ASSERT_EQ(edited["code"], 200) << edited.dump();
  EXPECT_EQ(platform::WriteJson(edited["data"]["props"]),
            R"({"color":"red","longitude":"120.25"})");
  EXPECT_EQ(db_->Scalar("SELECT props FROM vantor.network WHERE name='B:10000'"),
            R"({"color":"red","longitude":"120.25"})");
  const platform::Json named = Post({{"t", mine}, {"name", "B:10000"}, {"props", "name:x"}});
  EXPECT_EQ(named["code"], 400);
  EXPECT_EQ(named["mesg"], "props中不可包含'name'");
  EXPECT_EQ(Post({{"t", mine}, {"name", "B:10000"}, {"props", "name:"}})["code"], 200);
  EXPECT_EQ(Post({{"t", other}, {"name", "B:10000"}, {"title", "x"}})["code"], 403);
  EXPECT_EQ(Post({{"t", mine}, {"name", "B:99999"}})["code"], 404);

  // List: own networks only, newest first, paged, filtered; 400 for a bad page size.
  const platform::Json all = GetJson(port_, "/api/network?t=" + mine);
  ASSERT_EQ(all["code"], 200) << all.dump();
  EXPECT_EQ(all["data"]["total"], 3);
  ASSERT_EQ(all["data"]["list"].size(), 3u);
  EXPECT_EQ(all["data"]["list"][0]["name"], "B:10002");
  const platform::Json page2 = GetJson(port_, "/api/network?t=" + mine + "&page=2&limit=2");
  EXPECT_EQ(page2["data"]["total"], 3);
  ASSERT_EQ(page2["data"]["list"].size(), 1u);
  EXPECT_EQ(page2["data"]["list"][0]["name"], "B:10000");
  const platform::Json byTitle = GetJson(port_, "/api/network?t=" + mine + "&title=Sh");
  EXPECT_EQ(byTitle["data"]["total"], 2);
  const platform::Json byName = GetJson(port_, "/api/network?t=" + mine + "&name=20000");
  EXPECT_EQ(byName["data"]["total"], 0);
  EXPECT_EQ(byName["data"]["list"], platform::Json::array());
  EXPECT_EQ(GetJson(port_, "/api/network?t=" + mine + "&limit=101")["code"], 400);
  EXPECT_EQ(GetJson(port_, "/api/network?t=" + mine + "&page=0")["code"], 400);

  // Delete: foreign 403, a network with a node 412, an empty one goes and its status row is
  // marked; its owner is forgotten at once, so a later edit of the name finds no network.
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,created,updated) "
      "VALUES ('B:10001',1,'SN1',0,0)");
  db_->Exec("INSERT INTO vantor.netstat (name,uptime,lastrpt) VALUES ('B:10002',0,0)");
  EXPECT_EQ(Delete(other, "B:10002")["code"], 403);
  const platform::Json full = Delete(mine, "B:10001");
  EXPECT_EQ(full["code"], 412);
  EXPECT_EQ(full["mesg"], "网络非空(包含节点)");
  const platform::Json gone = Delete(mine, "B:10002");
  EXPECT_EQ(gone["code"], 200) << gone.dump();
  EXPECT_FALSE(gone.contains("data")) << gone.dump();
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.network WHERE name IN ('B:10001','B:10002')"),
            "1");
  EXPECT_EQ(db_->Scalar("SELECT deleted FROM vantor.netstat WHERE name='B:10002'"), "1");
  EXPECT_EQ(Post({{"t", mine}, {"name", "B:10002"}, {"title", "again"}})["code"], 404);

  // Bulk edit: every line checked before anything is written.
  const platform::Json bulk =
      Post({{"t", mine}, {"props", "name:B:10000,title:Main\n\n  name:B:10001,size:xl  \n"}},
           "/api/networks");
  ASSERT_EQ(bulk["code"], 200) << bulk.dump();
  EXPECT_EQ(db_->Scalar("SELECT title FROM vantor.network WHERE name='B:10000'"), "Main");
  EXPECT_EQ(db_->Scalar("SELECT props FROM vantor.network WHERE name='B:10001'"),
            R"({"size":"xl"})");
  EXPECT_EQ(Post({{"t", mine}, {"props", "name:B:10000,title:Z\nname:B:20000,x:y"}},
                 "/api/networks")["code"],
            403);
  EXPECT_EQ(db_->Scalar("SELECT title FROM vantor.network WHERE name='B:10000'"), "Main");
  const platform::Json noName = Post({{"t", mine}, {"props", "title:x"}}, "/api/networks");
  EXPECT_EQ(noName["code"], 400);
  EXPECT_NE(noName.dump().find("props中缺少'name'（title:x）"), std::string::npos) << noName.dump();

  // The gateway list: from loopback without a token, every network with its key.
  const platform::Json keys = GetJson(port_, "/api/networks");
  ASSERT_EQ(keys["code"], 200) << keys.dump();
  ASSERT_EQ(keys["data"].size(), 3u);
  for (const platform::Json& k : keys["data"]) {
    ASSERT_EQ(k["key"].get<std::string>().size(), 512u) << k.dump();
    EXPECT_EQ(k.begin().key(), "name");
  }
  EXPECT_EQ(GetJson(port_, "/api/networks?updated=99999999999999")["data"],
            platform::Json::array());

  // The key of the geocoder never reaches a log.
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs"))
    EXPECT_EQ(ReadFile(f.path()).find("amap-e2e-key"), std::string::npos) << f.path();
}

// A geocoder answer of the wrong shape fails the lookup: the network is saved and keeps the
// names it had.
TEST_F(E2eNetworks, MalformedGeocoderAnswerKeepsTheStoredNames) {
  auto service = StartWithRanges();
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  ASSERT_EQ(
      Post({{"t", mine}, {"name", "B:"}, {"props", "latitude:30.5,longitude:120.25"}})["code"],
      200);
  const std::string names =
      "SELECT CONCAT_WS('|',country,province,city,district) FROM vantor.network WHERE "
      "name='B:10000'";
  ASSERT_EQ(db_->Scalar(names), "中国|P30.5|C120.25|D120.25,30.5");
  const std::vector<std::string> malformed = {
      R"({"status":"1","info":"OK","regeocode":[]})",
      R"({"status":"1","info":"OK","regeocode":{"addressComponent":[]}})",
      R"({"status":"1","info":"OK"})"};
  const auto lookups = [this] {
    std::size_t n = 0;
    for (const standin::Recorded& r : central_.Requests()) n += r.path == "/v3/geocode/regeo";
    return n;
  };
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    central_.Route("GET", "/v3/geocode/regeo",
                   standin::Answer{200, "", {{"Content-Type", "application/json"}}, malformed[i]});
    const std::size_t asked = lookups();
    const std::string lat = std::to_string(31 + i);
    const platform::Json edited = Post(
        {{"t", mine}, {"name", "B:10000"}, {"props", "latitude:" + lat + ",longitude:120.25"}});
    EXPECT_EQ(edited["code"], 200) << malformed[i] << edited.dump();
    EXPECT_EQ(lookups(), asked + 1);
    EXPECT_EQ(db_->Scalar(names), "中国|P30.5|C120.25|D120.25,30.5") << malformed[i];
    EXPECT_EQ(db_->Scalar("SELECT props FROM vantor.network WHERE name='B:10000'"),
              R"({"latitude":")" + lat + R"(","longitude":"120.25"})");
  }
}

// A title that its column cannot hold (past 255 characters, or not UTF-8: a stray byte, an
// overlong form, a surrogate) is refused with 400 naming the field at every door that takes
// one, and nothing changes; 255 characters of four bytes each are a title.
TEST_F(E2eNetworks, TitlesThatTheColumnCannotHoldAreRefused) {
  auto service = StartWithRanges();
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  ASSERT_EQ(Post({{"t", mine}, {"name", "B:"}, {"title", "Home"}})["data"]["name"], "B:10000");
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "\xF0\x9F\x98\x80";  // U+1F600
  const std::string tooLong = "'title' longer than 255 characters";
  const std::string notUtf8 = "'title' is not valid UTF-8";
  const std::vector<std::pair<std::string, std::string>> titles = {
      {std::string(256, 'a'), tooLong},
      {longest + "a", tooLong},
      {"a\xFF", notUtf8},
      {"\xC0\xAF", notUtf8},      // "/" in two bytes
      {"\xED\xA0\x80", notUtf8},  // U+D800
  };
  for (const auto& [title, why] : titles) {
    SCOPED_TRACE(why + " " + std::to_string(title.size()));
    const platform::Json created = Post({{"t", mine}, {"name", "B:"}, {"title", title}});
    EXPECT_EQ(created["code"], 400) << created.dump();
    EXPECT_EQ(created.value("mesg", ""), why);
    const platform::Json edited = Post({{"t", mine}, {"name", "B:10000"}, {"title", title}});
    EXPECT_EQ(edited["code"], 400) << edited.dump();
    EXPECT_EQ(edited.value("mesg", ""), why);
    // A property line reads every invalid byte as U+FFFD, so the bulk edit meets only lengths.
    if (why != tooLong) continue;
    const platform::Json bulk =
        Post({{"t", mine}, {"props", "name:B:10000,title:" + title}}, "/api/networks");
    EXPECT_EQ(bulk["code"], 400) << bulk.dump();
    EXPECT_NE(bulk.dump().find(why), std::string::npos) << bulk.dump();
  }
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(name,title) FROM vantor.network"), "B:10000Home");

  ASSERT_EQ(Post({{"t", mine}, {"name", "B:10000"}, {"title", longest}})["code"], 200);
  ASSERT_EQ(Post({{"t", mine}, {"name", "B:"}, {"title", longest}})["code"], 200);
  ASSERT_EQ(
      Post({{"t", mine}, {"props", "name:B:10001,title:" + longest}}, "/api/networks")["code"],
      200);
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(DISTINCT CHAR_LENGTH(title)) FROM vantor.network"),
            "255");
}

// A statement that fails is logged with each argument cut to its first bytes and its length:
// one huge argument (properties of 128 values of 8 KiB) does not flood the service log.
TEST_F(E2eNetworks, AFailingStatementLogsItsArgumentsCut) {
  auto service = StartWithRanges();
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  db_->Exec(
      "CREATE TRIGGER vantor.refuse_networks BEFORE INSERT ON vantor.network FOR EACH ROW "
      "SIGNAL SQLSTATE '45000'");
  std::string props;
  for (int i = 0; i < 128; ++i)
    props += (i ? ",k" : "k") + std::to_string(1000 + i) + ":" + std::string(8192, 't');
  const platform::Json created = Post({{"t", mine}, {"name", "B:"}, {"props", props}});
  EXPECT_EQ(created["code"], 500) << created.dump().substr(0, 500);
  // {"k1000":"ttt...",...}: 128 members of 8202 bytes, their commas and the braces.
  const std::string text = std::to_string(128 * 8202 + 127 + 2);
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find(R"({"k1000":")" + std::string(246, 't') + "... (" + text + " bytes)"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_LT(log.size(), 256u << 10);
}

// Without `amap_key` no position is looked up, wherever `amap_addr` points.
TEST_F(E2eNetworks, NoGeocoderKeyNoLookup) {
  auto service =
      Start("service", "net_alloc: [[10000, 10002]]\namap_addr: \"" + central_.BaseURL() + "\"\n");
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  ASSERT_EQ(
      Post({{"t", mine}, {"name", "B:"}, {"props", "latitude:30.5,longitude:120.25"}})["code"],
      200);
  for (const standin::Recorded& r : central_.Requests()) EXPECT_NE(r.path, "/v3/geocode/regeo");
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(country,province,city,district) FROM vantor.network"), "");
}

// A caller outside loopback and `cidr` gets a plain 404 from the gateway list, even with a
// valid token; one inside a configured network passes.
TEST_F(E2eNetworks, GatewayListOnlyForTrustedPeers) {
  const std::string host = OtherLocalAddress();
  if (host.empty()) GTEST_SKIP() << "no address other than loopback on this host";
  {
    auto service = StartWithRanges();
    WaitServing(*service);
    const std::string token = Login("c-plain")["data"]["token"];
    EXPECT_EQ(StatusFrom(host, port_, "/api/networks?t=" + token), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusFrom("127.0.0.1", port_, "/api/networks"), "HTTP/1.1 200 OK");
  }
  auto trusted = StartWithRanges("cidr: [\"" + host + "/32\"]\n");
  WaitServing(*trusted);
  EXPECT_EQ(StatusFrom(host, port_, "/api/networks"), "HTTP/1.1 200 OK");
}

// A creation waits for the geocoder before it takes anything: meanwhile an edit of another
// network, a node creation's locking read of its network's row and another creation go
// through at once. Parallel creations on two services of one database draw distinct numbers.
TEST_F(E2eNetworks, CreationsHoldNothingWhileLocating) {
  standin::Server geo;
  geo.Route("GET", "/v3/geocode/regeo",
            standin::Slow(standin::Answer{200, "", {}, R"({"status":"1","info":"OK"})"}, 3s));
  const std::string extra =
      "net_alloc: [[10000, 10002], [20000, 29999]]\namap_key: k\n"
      "amap_addr: \"" +
      geo.BaseURL() + "\"\n";
  auto service = Start("service", extra);
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  ASSERT_EQ(Post({{"t", mine}, {"name", "B:"}})["data"]["name"], "B:10000");

  platform::Json located;
  std::jthread locating([&] {
    located = Post({{"t", mine}, {"name", "B:"}, {"props", "latitude:1,longitude:2"}});
  });
  ASSERT_TRUE(Eventually([&] { return geo.RequestCount() == 1; }));
  // Milliseconds that step took; the old table lock made each wait the geocoder's 3 s.
  const auto took = [](const std::function<void()>& step) {
    const auto from = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 from)
        .count();
  };
  const auto edit = took([&] {
    EXPECT_EQ(Post({{"t", mine}, {"name", "B:10000"}, {"title", "edited"}})["code"], 200);
  });
  const auto nodeLock = took([&] {
    db_->Exec("SET SESSION innodb_lock_wait_timeout=2");
    db_->Exec("START TRANSACTION");
    EXPECT_NO_THROW(db_->Scalar("SELECT name FROM vantor.network WHERE name='B:10000' FOR UPDATE"));
    db_->Exec("ROLLBACK");
  });
  const auto create = took([&] {
    EXPECT_EQ(Post({{"t", mine}, {"name", "B:"}})["data"]["name"], "B:10001");
  });
  EXPECT_LT(edit, 1000);
  EXPECT_LT(nodeLock, 1000);
  EXPECT_LT(create, 1000);
  EXPECT_EQ(geo.RequestCount(), 1u);
  locating.join();
  EXPECT_EQ(located["data"]["name"], "B:10002") << located.dump();

  const int firstPort = port_;
  port_ = support::http::FreePort();
  auto second = Start("second", extra);
  WaitServing(*second);
  const int secondPort = port_;
  port_ = firstPort;
  std::mutex mu;
  std::set<std::string> names;
  {
    std::vector<std::jthread> creators;
    for (int i = 0; i < 18; ++i) {
      creators.emplace_back([&, i] {
        // One token for both: a second login would end the first one's tokens.
        const platform::Json r = SendForm(i % 2 == 1 ? secondPort : firstPort, "POST",
                                          "/api/network", {{"t", mine}, {"name", "B:"}});
        const std::lock_guard lock(mu);
        names.insert(r["code"] == 200 ? r["data"]["name"].get<std::string>() : r.dump());
      });
    }
  }
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(*names.begin(), "B:20000");
  EXPECT_EQ(*names.rbegin(), "B:20017");
}

// Without number ranges, networks can be neither created nor edited.
TEST_F(E2eNetworks, NoRangesDisableSaving) {
  auto service = Start("service");
  WaitServing(*service);
  const std::string mine = Login("c-plain")["data"]["token"];
  const platform::Json off = Post({{"t", mine}, {"name", "B:"}});
  EXPECT_EQ(off["code"], 503);
  EXPECT_EQ(off["mesg"], "网络设置功能未开启");
}

TEST_F(E2eDeviceData, NetworkConfigurationDecryptsToTheBlob) {
  const std::string longTitle(200, 't');
  AddNetwork("B:4000000001", kPlainAccount, longTitle);
  AddNetwork("B:77", kPlainAccount, "bare");
  AddNode("B:4000000001", 3, "SN-A");
  AddNode("B:4000000001", 4, std::string(40, 's'));

  const platform::Json first = GetJson(port_, "/api/net/cfg?t=" + plain_ + "&network=B:4000000001");
  ASSERT_EQ(first["code"], 200) << first.dump();
  const std::string key = Open(first["data"]["key"]);
  ASSERT_EQ(key.size(), 256u);
  const std::string blob = Open(first["data"]["cfg"]);
  ASSERT_EQ(blob.size(), 528u + 2 * 36u);
  EXPECT_EQ(blob.substr(0, 4), std::string("MB\x02\x00", 4));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(Le32(blob, 4), static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 +
                                                      (tm.tm_mon + 1) * 100 + tm.tm_mday));
  EXPECT_EQ(Field(blob, 8, 128), "http://127.0.0.1:" + std::to_string(central_.Port()));
  EXPECT_EQ(Le32(blob, 136), 4000000001u);
  EXPECT_EQ(blob.substr(140, 128), longTitle.substr(0, 128));  // cut, no zero byte
  EXPECT_EQ(blob.substr(268, 256), key);
  EXPECT_EQ(Le32(blob, 524), 2u);
  std::vector<std::pair<std::uint32_t, std::string>> nodes;
  for (std::size_t at = 528; at < blob.size(); at += 36)
    nodes.emplace_back(Le32(blob, at), Field(blob, at + 4, 32));
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::pair<std::uint32_t, std::string>>{{3, "SN-A"},
                                                                       {4, std::string(32, 's')}}));

  // key 0 and an absent key name one version; fresh vectors, same plaintexts.
  const platform::Json again =
      GetJson(port_, "/api/net/cfg?t=" + plain_ + "&network=B:4000000001&key=0");
  ASSERT_EQ(again["code"], 200);
  EXPECT_NE(again["data"]["key"], first["data"]["key"]);
  EXPECT_NE(again["data"]["cfg"], first["data"]["cfg"]);
  EXPECT_EQ(Open(again["data"]["key"]), key);
  EXPECT_EQ(Open(again["data"]["cfg"]), blob);

  // A network without nodes: the fixed part alone; another network, another key.
  const platform::Json bare = GetJson(port_, "/api/net/cfg?t=" + plain_ + "&network=B:77");
  ASSERT_EQ(bare["code"], 200);
  const std::string bareBlob = Open(bare["data"]["cfg"]);
  EXPECT_EQ(bareBlob.size(), 528u);
  EXPECT_EQ(Field(bareBlob, 140, 128), "bare");
  EXPECT_NE(Open(bare["data"]["key"]), key);

  struct Case {
    std::string tail;
    int code;
    std::string mesg;
  };
  const std::vector<Case> cases = {
      {"&network=B:4000000001&key=1", 500, ""},
      {"&network=B:4000000001&key=256", 500, ""},
      {"&network=B:9", 404, "网络'B:9'不存在"},
      {"", 400, ""},
  };
  for (const Case& k : cases) {
    const platform::Json reply = GetJson(port_, "/api/net/cfg?t=" + plain_ + k.tail);
    EXPECT_EQ(reply["code"], k.code) << k.tail << reply.dump();
    if (!k.mesg.empty()) {
      EXPECT_EQ(reply["mesg"], k.mesg);
    }
  }
  // Another account's network is not found either.
  EXPECT_EQ(GetJson(port_, "/api/net/cfg?t=" + admin_ + "&network=B:77")["code"], 404);
  EXPECT_EQ(GetJson(port_, "/api/net/cfg?t=bogus&network=B:77")["code"], 401);

  // Both stream failures reach the log; the stream key never does.
  std::string logs;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path() / "logs"))
    if (f.is_regular_file()) logs += ReadFile(f.path());
  EXPECT_NE(logs.find("KRV9: undefined version '1'"), std::string::npos) << logs;
  EXPECT_NE(logs.find("KRV9: invalid signature '534f313030'"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kStreamKey), std::string::npos);
  EXPECT_EQ(logs.find("000102030405060708090a0b0c0d0e0f1011"), std::string::npos);
}

TEST_F(E2eDeviceData, CertificatesBindNetworkAndOwner) {
  AddNetwork("B:10023", kPlainAccount, "p1");
  AddNetwork("B:10086", kAdminAccount, "a1");
  AddNetwork("B:10087", kAdminAccount, "a2");
  // The network's key as its owner's configuration carries it.
  const auto netKey = [&](const std::string& token, const std::string& net) {
    return Open(GetJson(port_, "/api/net/cfg?t=" + token + "&network=" + net)["data"]["key"]);
  };
  const auto check = [&](const platform::Json& item, const std::string& net, std::uint64_t owner,
                         const std::string& key) {
    EXPECT_EQ(item["net"], net);
    const std::string crt = item["crt"];
    ASSERT_EQ(crt.size(), 76u);
    const auto d = support::DecodeStream(Unbase64(crt), key.substr(0, 16));
    ASSERT_TRUE(d && d->macOk && d->header == "SOGK");
    ASSERT_EQ(d->plain.size(), 20u);
    const std::uint32_t number = std::stoul(net.substr(2));
    EXPECT_EQ(
        d->plain.substr(0, 4),
        std::string({static_cast<char>(number >> 24), static_cast<char>(number >> 16 & 0xff),
                     static_cast<char>(number >> 8 & 0xff), static_cast<char>(number & 0xff)}));
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    const std::string text = std::to_string(owner);
    EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), 16,
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac,
              &len);
    EXPECT_EQ(d->plain.substr(4), std::string(reinterpret_cast<char*>(mac), len));
  };
  const std::string plainKey = netKey(plain_, "B:10023");
  const std::string adminKey = netKey(admin_, "B:10086");

  // Own networks; "nets" of blanks and separators names none and asks nobody.
  for (const std::string tail : {"", "&nets=%20,%20,,"}) {
    const platform::Json own = GetJson(port_, "/api/certs?t=" + plain_ + tail);
    ASSERT_EQ(own["code"], 200) << own.dump();
    ASSERT_EQ(own["data"].size(), 1u);
    check(own["data"][0], "B:10023", kPlainAccount, plainKey);
  }
  EXPECT_EQ(privilegeChecks_, 0);

  // Names need a privileged caller; one certificate per existing network, each for its owner.
  const platform::Json refused = GetJson(port_, "/api/certs?t=" + plain_ + "&nets=B:10086");
  EXPECT_EQ(refused["code"], 403);
  EXPECT_EQ(refused["mesg"], "只有超级用户才可以指定'nets'参数");
  const platform::Json named =
      GetJson(port_, "/api/certs?t=" + admin_ + "&nets=%20B:10023%20,B:10086,B:55");
  ASSERT_EQ(named["code"], 200) << named.dump();
  ASSERT_EQ(named["data"].size(), 2u);
  std::map<std::string, platform::Json> byNet;
  for (const platform::Json& item : named["data"]) byNet[item["net"]] = item;
  check(byNet["B:10023"], "B:10023", kPlainAccount, plainKey);
  check(byNet["B:10086"], "B:10086", kAdminAccount, adminKey);
  EXPECT_EQ(privilegeChecks_, 2);

  // No row: null data.
  EXPECT_TRUE(GetJson(port_, "/api/certs?t=" + admin_ + "&nets=B:55")["data"].is_null());
  db_->Exec("DELETE FROM vantor.network WHERE owner=" + std::to_string(kPlainAccount));
  const platform::Json none = GetJson(port_, "/api/certs?t=" + plain_);
  EXPECT_EQ(none["code"], 200);
  EXPECT_TRUE(none.contains("data") && none["data"].is_null()) << none.dump();
}

TEST_F(E2eDeviceData, NetworkQueryForms) {
  AddNetwork("B:1", kPlainAccount, "x");
  AddNetwork("B:2", kPlainAccount, "y");
  AddNetwork("B:3", kAdminAccount, "z");
  struct Case {
    std::string tail;
    std::string data;
  };
  const std::string plainOwner = std::to_string(kPlainAccount);
  const std::vector<Case> cases = {
      {"", R"({"total":3})"},
      {"&net=B:3&owner=" + plainOwner, R"({"total":3,"count":1})"},
      {"&owner=" + plainOwner, R"({"total":3,"count":2})"},
      {"&net=B:9", R"({"total":3,"count":0})"},
      {"&owner=nobody", R"({"total":3,"count":0})"},
  };
  for (const Case& k : cases) {
    const platform::Json reply = GetJson(port_, "/api/net/query?t=" + admin_ + k.tail);
    EXPECT_EQ(reply["code"], 200) << k.tail;
    EXPECT_EQ(reply["data"].dump(), k.data) << k.tail;
  }
  EXPECT_EQ(GetJson(port_, "/api/net/query")["code"], 400);
}

TEST_F(E2eDeviceData, SchemaLookupOrderAndNameConfinement) {
  const fs::path dir = dir_.path();
  const auto write = [&](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(dir / (std::to_string(kAdminAccount) + ".json"), R"({"own":1})");
  write(dir / "net_schema.json", R"({"b":1.5,"a":[1,"x"]})");
  write(dir / "named.json", R"(["named"])");
  write(dir / "bad.json", "{not json");
  fs::create_directories(dir / "sub");
  write(dir / "sub" / "inner.json", "{}");
  struct Case {
    std::string token;
    std::string fn;
    int code;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {admin_, "named", 200, R"({"own":1})"},
      {plain_, "", 200, R"({"a":[1,"x"],"b":1.5})"},
      {plain_, "named", 200, R"(["named"])"},
      {plain_, "bad", 500, ""},
      {plain_, "sub/inner", 404, ""},
      {plain_, "sub%5Cinner", 404, ""},
      {plain_, "..", 404, ""},
      {plain_, "missing", 404, ""},
  };
  for (const Case& k : cases) {
    const platform::Json reply = GetJson(port_, "/api/net/schema?t=" + k.token + "&fn=" + k.fn);
    EXPECT_EQ(reply["code"], k.code) << k.fn << reply.dump();
    if (k.code == 200) {
      EXPECT_EQ(reply["data"]["schema"].dump(), k.schema) << k.fn;
    }
    if (k.code == 404) {
      EXPECT_EQ(reply["mesg"], "网络级别参数配置文件不存在");
    }
  }
  // Read anew on every request.
  fs::remove(dir / "net_schema.json");
  EXPECT_EQ(GetJson(port_, "/api/net/schema?t=" + plain_)["code"], 404);
}

TEST_F(E2eDeviceData, OperationLogSubmitAndQuery) {
  AddNetwork("B:501", kPlainAccount, "工地");
  AddNetwork("B:502", kPlainAccount, "");
  const std::string items =
      R"([{"action":"login","proj_id":"B:501","device_sn":"S1","timestamp":1000},)"
      R"({"action":"bogus","device_sn":"S9"},{"device_sn":"S8"},)"
      R"({"action":"device_replace","device_sn_old":"X1","device_sn_new":"X2","note":"n",)"
      R"("timestamp":2000},)"
      R"({"action":"networking","proj_id":"B:502","timestamp":3000},)"
      R"({"action":"firmware_ota","proj_id":"B:999","timestamp":4000}])";
  const std::string post = "/api/oplog?t=" + plain_;
  struct Case {
    std::string body;
    std::string type;
    int code;
  };
  const std::vector<Case> cases = {
      {items, "text/plain", 200},
      {R"({"action":"login"})", "", 400},
      {"[]", "", 400},
      {"[1]", "text/plain", 400},
      {items, "application/x-www-form-urlencoded", 400},
      // The framework reads a JSON label's body as arguments, and an array fails there.
      {items, "application/json", 500},
  };
  for (const Case& k : cases) {
    const platform::Json reply = Post(post, k.body, k.type);
    EXPECT_EQ(reply["code"], k.code) << k.body << " " << k.type << reply.dump();
    if (k.code == 400) {
      EXPECT_EQ(reply["mesg"], "oplog格式错误");
    }
  }
  EXPECT_EQ(Post("/api/oplog?t=" + plain_, R"([{"action":"measure_abort"}])", "")["code"], 200);
  EXPECT_EQ(Post("/api/oplog", items, "text/plain")["code"], 400);
  // Only kept actions were stored, once, with the operator and the peer address.
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(action ORDER BY timestamp) FROM vantor.oplog WHERE "
                        "timestamp<10000"),
            "login,device_replace,networking,firmware_ota");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(DISTINCT CONCAT(oper_id,oper_name,cli_addr)) FROM "
                        "vantor.oplog"),
            "1");
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(oper_id,' ',oper_name,' ',cli_addr) FROM vantor.oplog "
                        "LIMIT 1"),
            std::to_string(kPlainAccount) + " 普通 127.0.0.1");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.oplog_idx"), "20");

  // Over IPv6 loopback the record keeps the IPv6 address, without brackets or port.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<std::uint16_t>(port_));
  a6.sin6_addr = in6addr_loopback;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) {
    const std::string body = R"([{"action":"account_shift","timestamp":50000}])";
    const std::string req = "POST " + post + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[4096];
    std::string reply;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    EXPECT_NE(reply.find("\"code\": 200"), std::string::npos) << reply;
    EXPECT_EQ(db_->Scalar("SELECT cli_addr FROM vantor.oplog WHERE action='account_shift'"), "::1");
    db_->Exec("DELETE FROM vantor.oplog WHERE action='account_shift'");
  }
  if (fd >= 0) ::close(fd);

  const auto get = [&](const std::string& tail) {
    return GetJson(port_, "/api/oplog?t=" + plain_ + tail);
  };
  const platform::Json login = get("&action=login");
  ASSERT_EQ(login["code"], 200) << login.dump();
  ASSERT_EQ(login["data"].size(), 1u);
  EXPECT_EQ(login["data"][0]["proj_name"], "工地");
  EXPECT_EQ(login["data"][0]["device_sn"], "S1");
  EXPECT_EQ(login["data"][0]["timestamp"], "1000");
  EXPECT_EQ(login["data"][0]["cli_addr"], "127.0.0.1");
  EXPECT_EQ(login["data"][0]["oper_id"], std::to_string(kPlainAccount));

  struct Query {
    std::string tail;
    std::vector<std::string> stamps;  // newest first
  };
  const std::vector<Query> queries = {
      {"&until=10000", {"4000", "3000", "2000", "1000"}},
      {"&action=networking,firmware_ota&until=10000", {"4000", "3000"}},
      {"&action=login,%20networking", {"1000"}},  // items are not trimmed
      {"&target=X1,S1", {"2000", "1000"}},
      {"&target=X2&action=device_replace", {"2000"}},
      {"&until=2500", {"2000", "1000"}},
      {"&until=10000&limit=2", {"4000", "3000"}},
  };
  for (const Query& q : queries) {
    const platform::Json reply = get(q.tail);
    ASSERT_EQ(reply["code"], 200) << q.tail;
    std::vector<std::string> stamps;
    for (const platform::Json& row : reply["data"]) stamps.push_back(row["timestamp"]);
    EXPECT_EQ(stamps, q.stamps) << q.tail;
  }
  // Neither the unknown network nor the one without a title gives a name.
  const platform::Json ota = get("&action=firmware_ota,networking");
  for (const platform::Json& row : ota["data"]) EXPECT_FALSE(row.contains("proj_name"));

  const platform::Json none = get("&action=account_shift");
  EXPECT_EQ(none["code"], 200);
  EXPECT_TRUE(none.contains("data") && none["data"].is_null()) << none.dump();
  // Another account sees the rows indexed under its networks only.
  EXPECT_TRUE(GetJson(port_, "/api/oplog?t=" + admin_)["data"].is_null());
  for (const std::string limit : {"0", "101", "x"}) {
    const platform::Json bad = get("&limit=" + limit);
    EXPECT_EQ(bad["code"], 400) << limit;
    if (limit != "x") {
      EXPECT_NE(bad["mesg"].get<std::string>().find("1~100之间的整数"), std::string::npos)
          << bad.dump();
    }
  }
  // Without a limit at most 30 come back.
  std::string many = "[";
  for (int i = 0; i < 35; ++i) many += std::string(i ? "," : "") + R"({"action":"login"})";
  ASSERT_EQ(Post(post, many + "]", "")["code"], 200);
  EXPECT_EQ(get("")["data"].size(), 30u);
  EXPECT_EQ(get("&limit=100")["data"].size(), 40u);
}

// ---------------------------------------------------------------------------------------
// System log and devices on the wire.

TEST_F(E2eNodeData, SysLogPagesByAnchorEscapesDataAndKeepsOwnersApart) {
  std::string rows;
  for (int i = 1; i <= 60; ++i) {
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(kPlainAccount) +
            ",'B:100','',1,'','SN-A','online',NULL)";
  }
  db_->Exec(
      "INSERT INTO vantor.syslog (owner,net_id,net_name,node_no,node_name,node_sn,event,"
      "data) VALUES " +
      rows);
  const platform::Json page = Call(port_, "GET", "/api/syslog?t=" + plain_ + "&anchor=50&limit=10");
  ASSERT_EQ(page["code"], 200) << page.dump();
  EXPECT_EQ(Ids(page["data"]), (std::vector<std::int64_t>{49, 48, 47, 46, 45, 44, 43, 42, 41, 40}));
  EXPECT_EQ(page["data"][0]["data"], "");
  EXPECT_EQ(Call(port_, "GET", "/api/syslog?t=" + plain_ + "&limit=9")["code"], 400);

  // A reported event: the data as a JSON string with "<" escaped, names of the time of writing.
  const platform::Json posted =
      Call(port_, "POST", "/api/syslog", "t=" + plain_ + "&serial=SN-A&event=config&data=a%3Cb");
  ASSERT_EQ(posted["code"], 200) << posted.dump();
  const platform::Json mine = Call(port_, "GET", "/api/syslog?t=" + plain_ + "&query=et%20A");
  ASSERT_EQ(mine["data"].size(), 1u) << mine.dump();
  const platform::Json& e = mine["data"][0];
  EXPECT_EQ(e["id"], 61);
  EXPECT_EQ(e["event"], "config");
  EXPECT_EQ(e["data"], "\"a\\u003cb\"");
  EXPECT_EQ(e["node_name"], "alpha");
  EXPECT_EQ(e["net_name"], "Net A");
  EXPECT_EQ(e["owner"], kPlainAccount);
  EXPECT_NEAR(e["created"].get<double>(), static_cast<double>(Now()), 120.0);
  EXPECT_EQ(Call(port_, "GET", "/api/syslog?t=" + plain_ + "&query=zzz")["data"],
            platform::Json::array());

  struct Case {
    std::string form;
    int code;
    std::string mesg;
  };
  std::string escaped;  // "<" takes six bytes as JSON
  for (int i = 0; i < 10923; ++i) escaped += "%3C";
  const std::vector<Case> refused = {
      {"t=" + admin_ + "&serial=SN-A&event=shift", 403, "节点'SN-A'不属于当前用户"},
      {"t=" + plain_ + "&serial=SN-X&event=shift", 404, "节点'SN-X'不存在"},
      {"t=" + plain_ + "&serial=SN-A&event=reboot", 400, ""},
      {"serial=SN-A&event=shift", 400, ""},
      // Data whose JSON text does not fit the column whole, also where the escapes make it so.
      {"t=" + plain_ + "&serial=SN-A&event=config&data=" + std::string(70000, 'd'), 400,
       "'data' longer than 65535 bytes as JSON text"},
      {"t=" + plain_ + "&serial=SN-A&event=config&data=" + std::string(65534, 'd'), 400,
       "'data' longer than 65535 bytes as JSON text"},
      {"t=" + plain_ + "&serial=SN-A&event=config&data=" + escaped, 400,
       "'data' longer than 65535 bytes as JSON text"},
  };
  for (const Case& k : refused) {
    const platform::Json reply = Call(port_, "POST", "/api/syslog", k.form);
    EXPECT_EQ(reply["code"], k.code) << k.form << " " << reply.dump();
    if (!k.mesg.empty()) {
      EXPECT_EQ(reply["mesg"], k.mesg) << k.form;
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.syslog"), "61");

  // The maintenance token reads the entries of owner 0 and owns no network.
  db_->Exec(
      "INSERT INTO vantor.syslog (owner,net_id,net_name,node_no,node_name,node_sn,event) "
      "VALUES (0,'B:0','',1,'','SN-0','create')");
  const std::string ops = OpsToken();
  ASSERT_FALSE(ops.empty());
  const platform::Json opsPage = Call(port_, "GET", "/api/syslog?t=" + ops);
  ASSERT_EQ(opsPage["code"], 200) << opsPage.dump();
  EXPECT_EQ(Ids(opsPage["data"]), std::vector<std::int64_t>{62});
  EXPECT_EQ(Call(port_, "POST", "/api/syslog", "t=" + ops + "&serial=SN-A")["code"], 403);

  // The longest data whose JSON text fits is stored whole and read back as valid JSON.
  ASSERT_EQ(
      Call(port_, "POST", "/api/syslog",
           "t=" + plain_ + "&serial=SN-A&event=config&data=" + std::string(65533, 'd'))["code"],
      200);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(LENGTH(data),':',JSON_VALID(data)) FROM vantor.syslog "
                        "WHERE id=63"),
            "65535:1");
  const platform::Json longest = Call(port_, "GET", "/api/syslog?t=" + plain_ + "&limit=10");
  EXPECT_EQ(platform::ParseJson(longest["data"][0]["data"].get<std::string>()),
            std::string(65533, 'd'));
}

TEST_F(E2eNodeData, DeviceListRemovalAndOwnership) {
  const std::int64_t ms = Now() * 1000;
  const auto row = [&](const std::string& net, int node, const std::string& mac, std::int64_t t) {
    return "('" + net + "'," + std::to_string(node) + ",'net','" + mac + "','10.0.0.1',0," +
           std::to_string(t) + "," + std::to_string(t) + ")";
  };
  db_->Exec(
      "INSERT INTO vantor.device (network,node,type,macaddr,ipaddr,extern,created,updated) "
      "VALUES " +
      row("B:100", 1, "aa:bb:cc:dd:ee:01", ms - 1000) + "," +
      row("B:100", 1, "aa:bb:cc:dd:ee:02", ms) + "," + row("B:100", 2, "aa:bb:cc:dd:ee:03", ms) +
      "," + row("B:200", 1, "aa:bb:cc:dd:ee:09", ms) + "," +
      row("B:999", 1, "aa:bb:cc:dd:ee:99", ms));

  const platform::Json list =
      Call(port_, "GET", "/api/device?t=" + plain_ + "&network=B:100&nodeid=1");
  ASSERT_EQ(list["code"], 200) << list.dump();
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"][0]["macaddr"], "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(list["data"][1]["macaddr"], "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(list["data"][1].dump(),
            "{\"type\":\"net\",\"macaddr\":\"aa:bb:cc:dd:ee:01\",\"ipaddr\":\"10.0.0.1\","
            "\"network\":\"B:100\",\"node_no\":1,\"extern\":0,\"created\":" +
                std::to_string(ms - 1000) + ",\"updated\":" + std::to_string(ms - 1000) + "}");
  EXPECT_EQ(Call(port_, "GET", "/api/device?t=" + plain_ + "&network=B:100&nodeid=3")["data"],
            platform::Json::array());

  struct Case {
    std::string target;
    std::string method;
    int code;
    std::string mesg;
  };
  const std::vector<Case> cases = {
      // The administrator role sees no other owner's node.
      {"/api/device?t=" + admin_ + "&network=B:100&nodeid=1", "GET", 403, "节点'1'不属于当前用户"},
      {"/api/device?t=" + plain_ + "&network=B:100&nodeid=5", "GET", 404, "节点'5'不存在"},
      {"/api/device?t=" + plain_ + "&network=B:100&nodeid=0", "GET", 400, ""},
      {"/api/device?t=" + plain_ + "&mac=aa-bb-cc-dd-ee-01", "DELETE", 404, "设备不存在"},
      {"/api/device?t=" + plain_ + "&mac=aa:bb:cc:dd:ee:09", "DELETE", 403,
       "您没有操作此网络的权限"},
      {"/api/device?t=" + plain_ + "&mac=aa:bb:cc:dd:ee:99", "DELETE", 404, "未知标识：B:999"},
      {"/api/device?t=" + plain_ + "&mac=AA:BB:CC:DD:EE:01", "DELETE", 200, ""},
      {"/api/device?t=" + plain_ + "&mac=aa:bb:cc:dd:ee:01", "DELETE", 404, "设备不存在"},
  };
  for (const Case& k : cases) {
    const platform::Json reply = Call(port_, k.method, k.target);
    EXPECT_EQ(reply["code"], k.code) << k.method << " " << k.target << " " << reply.dump();
    if (!k.mesg.empty()) {
      EXPECT_EQ(reply["mesg"], k.mesg) << k.target;
    }
  }
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(macaddr ORDER BY macaddr) FROM vantor.device"),
            "aa:bb:cc:dd:ee:02,aa:bb:cc:dd:ee:03,aa:bb:cc:dd:ee:09,aa:bb:cc:dd:ee:99");
}

}  // namespace
