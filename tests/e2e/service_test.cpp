// The real binary from the outside: its command line, its start-up failures, the schema it
// creates on the private MariaDB, the replies of "/api" and "/api/version" on the wire, and
// the restart of its server when the port is taken.
//
// The service always uses the database `vantor` on port 3306, so these tests are the only
// ones that touch it: each test that starts the service empties it first, and an exclusive
// lock on a file beside the database's address keeps test processes from overlapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "nimbus/role.h"
#include "support/db/test_db.h"
#include "support/http_client/raw_client.h"
#include "support/standin/standin.h"
#include "token/token.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kVersion[] = "V901.26dez45";
constexpr char kMissingConf[] = "ERROR: missing configuration file (-conf)\n";
const std::vector<std::string> kSchemaFiles = {
    "device.sql",        "netstat.sql", "network.sql",   "node.sql",   "stats_status.sql",
    "stats_traffic.sql", "syslog.sql",  "telemetry.sql", "tokens.sql", "tv.sql"};
// A start under sanitizers on a loaded machine can take long.
constexpr auto kStartDeadline = 120s;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantor-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The binary as a child process, its standard output and error going to files.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::string& name,
        const std::string& binary = VANTOR_BINARY)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child has ended within the deadline; nullopt otherwise.
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool Alive() { return !Wait(0ms); }
  void Kill() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_;
  fs::path err_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunToEnd(const std::vector<std::string>& args) {
  TempDir dir;
  Child child(args, dir.path(), "run");
  const std::optional<int> status = child.Wait(60s);
  if (!status) throw std::runtime_error("vantor did not end");
  return {*status, child.Out(), child.Err()};
}

// A TCP port that was free on every interface a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The response with the value of its Date header (checked for the IMF-fixdate form,
// "Wed, 16 Dec 2026 10:01:16 GMT") replaced by "*"; unchanged when there is no such header.
std::string WithoutDate(const std::string& raw) {
  const std::string tag = "\r\nDate: ";
  const std::size_t at = raw.find(tag);
  if (at == std::string::npos) return raw;
  const std::size_t from = at + tag.size();
  const std::size_t to = raw.find("\r\n", from);
  const std::string value = raw.substr(from, to == std::string::npos ? 0 : to - from);
  const std::string form = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  bool ok = value.size() == form.size() && value.ends_with(" GMT");
  for (std::size_t i = 0; ok && i + 4 < form.size(); ++i) {
    const unsigned char c = value[i];
    ok = form[i] == '0'   ? std::isdigit(c)
         : form[i] == 'A' ? std::isupper(c)
         : form[i] == 'a' ? std::islower(c)
                          : c == form[i];
  }
  if (!ok) return raw;
  return raw.substr(0, from) + "*" + raw.substr(to);
}

std::string JsonResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Language: en\r\nContent-Type: application/json\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" + body;
}

std::string Get(int port, const std::string& target) {
  return support::http::RoundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      .raw;
}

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

// Starts the real service against the database `vantor` and stand-ins of the central
// service, the event service and the record collector.
class E2eService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    address_ = support::DbAddressFromEnv();
    if (!address_) return;
    address_->database.clear();
    lock_ = ::open((fs::temp_directory_path() / ("vantor-e2e-" + address_->host + ".lock")).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  static void TearDownTestSuite() {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

  void SetUp() override {
    const char* why = nullptr;
    if (!address_) {
      why = "VANTOR_TEST_DB_* not set";
    } else if (address_->port != 3306 || address_->user != "vantor") {
      why = "the service needs user vantor on port 3306";
    }
    if (why != nullptr) {
      if (support::InCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    db_.emplace(*address_);
    db_->Exec("DROP DATABASE IF EXISTS vantor");
    db_->Exec("CREATE DATABASE vantor CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci");
    standin::ServeMasterKeys(central_, {{0, "0x00112233445566778899aabbccddeeff"}});
    central_.Route("POST", "/api/event", standin::Status(200, "ok"));
    central_.Route("POST", "/api/submit", standin::Envelope(200));
    port_ = FreePort();
  }

  // Writes the configuration (password as given, extra YAML lines appended) and returns its
  // path.
  fs::path WriteConfig(const std::string& password, const std::string& extra = "") {
    const fs::path conf = dir_.path() / "vantor.yaml";
    std::ofstream out(conf);
    out << "service: {environ: \"e2e\"}\n"
        << "self_addr: \"127.0.0.1:" << port_ << "\"\n"
        << "token_seed: \"000102030405060708090a0b0c0d0e0f\"\n"
        << "db_host: \"" << address_->host << "\"\n"
        << "db_pass: \"" << password << "\"\n"
        << "port: " << port_ << "\n"
        << "atrium: {proto: http, host: 127.0.0.1, port: " << central_.Port()
        << ", ident: \"00e2e\"}\n"
        << "beacon: {url: \"" << central_.BaseURL() << "\", env: e2e, host: test}\n"
        << "api_log: {logger: \"127.0.0.1:" << central_.Port() << "\"}\n"
        << "upload_cfg: {queue: \"" << (dir_.path() / "queue").string() << "\", store: \""
        << (dir_.path() / "store").string() << "\"}\n"
        << "logging: {path: logs}\n"
        << extra;
    return conf;
  }

  std::unique_ptr<Child> Start(const std::string& name, const std::string& extra = "",
                               const std::string& binary = VANTOR_BINARY) {
    return std::make_unique<Child>(
        std::vector<std::string>{"-conf", WriteConfig(address_->password, extra).string()},
        dir_.path(), name, binary);
  }

  // Waits until the service answers "/api/version"; fails when it ends first.
  void WaitServing(Child& child) {
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(child.Alive()) << child.Out() << child.Err();
      try {
        Get(port_, "/api/version");
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    FAIL() << "not serving: " << child.Out() << child.Err();
  }

  // The tables and views of `vantor` as "name TYPE", sorted.
  std::vector<std::string> SchemaObjects() {
    std::vector<std::string> names;
    for (const support::Row& r :
         db_->Query("SELECT CONCAT(TABLE_NAME, ' ', TABLE_TYPE) FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA='vantor' ORDER BY TABLE_NAME")) {
      names.push_back(r[0].value_or(""));
    }
    return names;
  }

  static std::string InitLines() {
    std::string lines;
    for (const std::string& f : kSchemaFiles) lines += "init table: " + f + "\n";
    return lines;
  }

  static inline std::optional<support::DbAddress> address_;
  static inline int lock_ = -1;
  std::optional<support::Connection> db_;
  standin::Server central_;
  TempDir dir_;
  int port_ = 0;
};

TEST_F(E2eService, CreatesSchemaOnceAndAnswersVersion) {
  auto first = Start("first");
  WaitServing(*first);
  EXPECT_EQ(first->Out(), InitLines());
  const std::vector<std::string> objects = SchemaObjects();
  const std::vector<std::string> expected = {
      "device BASE TABLE",       "lang BASE TABLE",          "netstat BASE TABLE",
      "network BASE TABLE",      "node BASE TABLE",          "role BASE TABLE",
      "stats_status BASE TABLE", "stats_traffic BASE TABLE", "syslog BASE TABLE",
      "telemetry BASE TABLE",    "tokens BASE TABLE",        "tv VIEW",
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

TEST_F(E2eService, ManifestListsEveryEndpoint) {
  auto service = Start("service");
  WaitServing(*service);
  const std::string body = ReadFile(fs::path(VANTOR_E2E_DIR) / "manifest.json");
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(WithoutDate(Get(port_, "/api")), JsonResponse(body));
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

// Waits (bounded by the start deadline) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kStartDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The event service refuses the reporter's probe until the test lets it in: a failure raised
// in an action meanwhile takes the default road (standard error); once a probe is answered,
// failures arrive at the event service as events.
TEST_F(E2eService, FailuresReachTheEventServiceOnceItAnswers) {
  std::atomic<bool> accept{false};
  std::atomic<int> refused{0};
  std::atomic<int> accepted{0};
  central_.Route("POST", "/api/event", [&](const standin::Recorded& r) {
    if (!r.body.empty()) return standin::Status(200);
    if (!accept) {
      ++refused;
      return standin::Status(503);
    }
    ++accepted;
    return standin::Status(200);
  });
  const auto events = [&] {
    std::vector<standin::Values> out;
    for (const standin::Recorded& r : central_.Requests())
      if (r.path == "/api/event" && !r.body.empty()) out.push_back(r.Form());
    return out;
  };
  const std::string fault = "GET /api/e2e/fault HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string title = "e2e fault: raised in an action";

  ::setenv("VANTOR_TEST_BEACON_RETRY_MS", "100", 1);
  auto service = Start("fault", "", VANTOR_FAULT_BINARY);
  ::unsetenv("VANTOR_TEST_BEACON_RETRY_MS");
  WaitServing(*service);
  ASSERT_TRUE(Eventually([&] { return refused >= 2; })) << service->Err();

  const support::http::Response before = support::http::RoundTrip(port_, fault);
  EXPECT_NE(before.body.find("\"code\": 500"), std::string::npos) << before.raw;
  ASSERT_TRUE(Eventually([&] { return service->Err().find(title + "\n- (") != std::string::npos; }))
      << service->Err();
  EXPECT_TRUE(events().empty());

  accept = true;
  ASSERT_TRUE(Eventually([&] { return accepted >= 1; }));
  // The logger is swapped right after the accepted probe; until then a raise still goes to
  // standard error.
  ASSERT_TRUE(Eventually([&] {
    support::http::RoundTrip(port_, fault);
    return !events().empty();
  }));
  const standin::Values event = events().front();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(event.at("source"),
            std::vector<std::string>{std::string("e2e:test:vantor ") + kVersion});
  EXPECT_EQ(event.at("level"), std::vector<std::string>{"2"});
  EXPECT_EQ(event.at("type"), std::vector<std::string>{"server"});
  EXPECT_EQ(event.at("title"), std::vector<std::string>{title});
  ASSERT_EQ(event.at("detail").size(), 1u);
  const std::string detail = event.at("detail")[0];
  EXPECT_TRUE(detail.starts_with("(")) << detail;
  EXPECT_FALSE(detail.ends_with("\n")) << detail;
  // One "(file:line) function" line per frame of the raise point.
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t end = detail.find('\n', at);
    EXPECT_EQ(detail.substr(at, 1), "(") << detail;
    at = end == std::string::npos ? end : end + 1;
  }
  EXPECT_EQ(event.size(), 5u);

  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find("InstallBeaconReporter: getBeaconReportURL(" + central_.BaseURL() +
                     "/api/event): 503 Service Unavailable"),
            std::string::npos)
      << log;
  EXPECT_TRUE(service->Alive());
}

// The envelope of a GET, read back as JSON.
platform::Json GetJson(int port, const std::string& target) {
  const support::http::Response r =
      support::http::RoundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return platform::ParseJson(r.body);
}

constexpr std::uint64_t kAdminBit = 1ULL << 40;
constexpr std::uint64_t kDevBit = 1ULL << 41;

class E2eLogin : public E2eService {
 protected:
  void SetUp() override {
    E2eService::SetUp();
    if (IsSkipped()) return;
    standin::ServeCentral(central_,
                          {{{"c-admin", kAdminBit | 13800000001ULL, "管理", "a", 2000000000, 0},
                            {"c-plain", 13800000002ULL, "普通", "p", 2000000000, 1},
                            {"c-dev", kDevBit | 13800000003ULL, "开发", "d", 2000000000, 1}},
                           {}});
  }
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Logs in with the central token and query tail; returns the envelope.
  platform::Json Login(const std::string& central, const std::string& tail = "") {
    return GetJson(port_, "/api/login?t=" + central + tail);
  }
};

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
    }
    if (k.code == 400) {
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

// ---------------------------------------------------------------------------------------
// System log and devices on the wire.

// The envelope of a request; a body goes as a form.
platform::Json Call(int port, const std::string& method, const std::string& target,
                    const std::string& form = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!form.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n";
  }
  return platform::ParseJson(support::http::RoundTrip(port, request + "\r\n" + form).body);
}

std::vector<std::int64_t> Ids(const platform::Json& list) {
  std::vector<std::int64_t> ids;
  for (const platform::Json& e : list) ids.push_back(e["id"].get<std::int64_t>());
  return ids;
}

constexpr std::uint64_t kPlain = 13800000002ULL;
constexpr std::uint64_t kAdmin = 13800000001ULL;

class E2eNodeData : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    service_ = Start("service");
    WaitServing(*service_);
    plain_ = Login("c-plain")["data"]["token"];
    admin_ = Login("c-admin")["data"]["token"];
    db_->Exec(
        "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES "
        "('B:100'," +
        std::to_string(kPlain) +
        ",'Net A',1,1),"
        "('B:200'," +
        std::to_string(kAdmin) + ",'Net B',1,1)");
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
        "('B:100',1,'SN-A','{\"node_name\":\"alpha\"}',1,1),"
        "('B:100',3,'SN-C','{}',1,1),('B:200',1,'SN-B','{}',1,1)");
  }

  // The maintenance token that the service issued at start, sealed as the service seals it.
  std::string OpsToken() {
    const std::optional<std::string> id =
        db_->Scalar("SELECT id FROM vantor.tokens WHERE login=19999999999");
    if (!id) return "";
    token::Token issuer;
    if (issuer.Init(std::string_view(
            "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)))
      return "";
    return issuer.New(nimbus::kRoleBits | std::stoull(*id),
                      std::chrono::system_clock::now() + std::chrono::hours(1));
  }

  std::unique_ptr<Child> service_;
  std::string plain_;
  std::string admin_;
};

TEST_F(E2eNodeData, SysLogPagesByAnchorEscapesDataAndKeepsOwnersApart) {
  std::string rows;
  for (int i = 1; i <= 60; ++i) {
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(kPlain) +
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
  EXPECT_EQ(e["owner"], kPlain);
  EXPECT_NEAR(e["created"].get<double>(), static_cast<double>(Now()), 120.0);
  EXPECT_EQ(Call(port_, "GET", "/api/syslog?t=" + plain_ + "&query=zzz")["data"],
            platform::Json::array());

  struct Case {
    std::string form;
    int code;
    std::string mesg;
  };
  const std::vector<Case> refused = {
      {"t=" + admin_ + "&serial=SN-A&event=shift", 403, "节点'SN-A'不属于当前用户"},
      {"t=" + plain_ + "&serial=SN-X&event=shift", 404, "节点'SN-X'不存在"},
      {"t=" + plain_ + "&serial=SN-A&event=reboot", 400, ""},
      {"serial=SN-A&event=shift", 400, ""},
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
