// What every end-to-end test shares: the real binary as a child process on the private
// MariaDB, stand-ins of the outside services, and small wire helpers.
//
// The service always uses the database `vantor` on port 3306, so these tests are the only
// ones that touch it: each test that starts the service empties it first, and an exclusive
// lock on a file beside the database's address keeps test processes from overlapping.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "nimbus/request.h"
#include "nimbus/role.h"
#include "support/db/test_db.h"
#include "support/http_client/raw_client.h"
#include "support/standin/standin.h"
#include "support/stream/decode.h"
#include "token/token.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kVersion[] = "V901.26dez45";
inline constexpr char kMissingConf[] = "ERROR: missing configuration file (-conf)\n";
inline const std::vector<std::string> kSchemaFiles = {
    "device.sql",        "netstat.sql", "network.sql",   "node.sql",   "stats_status.sql",
    "stats_traffic.sql", "syslog.sql",  "telemetry.sql", "tokens.sql", "tv.sql"};
// A start under sanitizers on a loaded machine can take long.
inline constexpr auto kStartDeadline = 120s;

inline std::string ReadFile(const fs::path& p) {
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

// The binary as a child process, its standard output and error going to files and its
// standard input read from one (nothing by default).
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::string& name,
        const std::string& binary = VANTOR_BINARY, const fs::path& input = "/dev/null")
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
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
  pid_t Pid() const { return pid_; }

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

inline Outcome RunToEnd(const std::vector<std::string>& args) {
  TempDir dir;
  Child child(args, dir.path(), "run");
  const std::optional<int> status = child.Wait(60s);
  if (!status) throw std::runtime_error("vantor did not end");
  return {*status, child.Out(), child.Err()};
}

// The response with the value of its Date header (checked for the IMF-fixdate form,
// "Wed, 16 Dec 2026 10:01:16 GMT") replaced by "*"; unchanged when there is no such header.
inline std::string WithoutDate(const std::string& raw) {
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

inline std::string JsonResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Language: en\r\nContent-Type: application/json\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" + body;
}

inline std::string Get(int port, const std::string& target) {
  return support::http::RoundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      .raw;
}

// Starts the real service against the database `vantor` and stand-ins of the central
// service, the event service and the record collector.
class E2eService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    address_ = support::DbAddressFromEnv();
    if (!address_) return;
    address_->database.clear();
    lock_ = std::make_unique<support::ServiceDatabaseLock>(address_->host);
  }
  static void TearDownTestSuite() { lock_.reset(); }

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
    db_->RecreateDatabase("vantor");
    standin::ServeMasterKeys(central_, {{0, "0x00112233445566778899aabbccddeeff"}});
    central_.Route("POST", "/api/event", standin::Status(200, "ok"));
    central_.Route("POST", "/api/submit", standin::Envelope(200));
    port_ = support::http::FreePort();
  }

  // Writes the configuration (password as given, extra YAML lines appended) and returns its
  // path.
  fs::path WriteConfig(const std::string& password, const std::string& extra = "") {
    return WriteConfigIn(dir_.path(), port_, address_->host, password, extra);
  }
  // The same for a service in dir on port with its database at dbHost.
  fs::path WriteConfigIn(const fs::path& dir, int port, const std::string& dbHost,
                         const std::string& password, const std::string& extra = "") {
    const fs::path conf = dir / "vantor.yaml";
    std::ofstream out(conf);
    out << "service: {environ: \"e2e\"}\n"
        << "self_addr: \"127.0.0.1:" << port << "\"\n"
        << "token_seed: \"000102030405060708090a0b0c0d0e0f\"\n"
        << "db_host: \"" << dbHost << "\"\n"
        << "db_pass: \"" << password << "\"\n"
        << "port: " << port << "\n"
        << "atrium: {proto: http, host: 127.0.0.1, port: " << central_.Port()
        << ", ident: \"00e2e\"}\n"
        << "beacon: {url: \"" << central_.BaseURL() << "\", env: e2e, host: test}\n"
        << "api_log: {logger: \"127.0.0.1:" << central_.Port() << "\"}\n"
        << "upload_cfg: {" << uploadCfg_ << "queue: \"" << (dir / "queue").string()
        << "\", store: \"" << (dir / "store").string() << "\"}\n"
        << "logging: {" << loggingCfg_ << "path: logs}\n"
        << extra;
    return conf;
  }

  std::unique_ptr<Child> Start(const std::string& name, const std::string& extra = "",
                               const std::string& binary = VANTOR_BINARY) {
    return std::make_unique<Child>(
        std::vector<std::string>{"-conf", WriteConfig(address_->password, extra).string()},
        dir_.path(), name, binary);
  }

  // Waits until the service answers "/api/version" (on port_ unless port is given); fails
  // when it ends first.
  void WaitServing(Child& child, int port = 0) {
    const auto end = std::chrono::steady_clock::now() + kStartDeadline;
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(child.Alive()) << child.Out() << child.Err();
      try {
        Get(port == 0 ? port_ : port, "/api/version");
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    FAIL() << "not serving: " << child.Out() << child.Err();
  }

  // The tables and views of `vantor` as "name TYPE", sorted.
  std::vector<std::string> SchemaObjects() {
    return db_->Column(
        "SELECT CONCAT(TABLE_NAME, ' ', TABLE_TYPE) FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA='vantor' ORDER BY TABLE_NAME");
  }

  static std::string InitLines() {
    std::string lines;
    for (const std::string& f : kSchemaFiles) lines += "init table: " + f + "\n";
    return lines;
  }

  static inline std::optional<support::DbAddress> address_;
  static inline std::unique_ptr<support::ServiceDatabaseLock> lock_;
  std::optional<support::Connection> db_;
  standin::Server central_;
  TempDir dir_;
  int port_ = 0;
  std::string uploadCfg_;   // more upload settings, each followed by ", "
  std::string loggingCfg_;  // more logging settings, each followed by ", "
};

// The loopback address of a second MariaDB that a test starts and stops itself:
// VANTOR_TEST_DB2_HOST, by default the first server's with the second octet moved, so that
// parallel runs on other addresses keep apart (end-to-end tests take turns, so they share it).
inline std::string SecondDbHost(const std::string& first) {
  const char* given = std::getenv("VANTOR_TEST_DB2_HOST");
  if (given != nullptr && *given != '\0') return given;
  const std::size_t a = first.find('.');
  const std::size_t b = first.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "127.1.0.2";
  return first.substr(0, a + 1) + (first.substr(a + 1, b - a - 1) == "1" ? "2" : "1") +
         first.substr(b);
}

// Waits (bounded by the start deadline) until done() holds.
inline bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kStartDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The envelope of a request; a body goes as a form. The answer is awaited for timeout, and read
// whole, as a client reads the replies of a set stored past the bounds.
inline platform::Json Call(int port, const std::string& method, const std::string& target,
                           const std::string& form = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!form.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n";
  }
  support::http::RawClient client(port, timeout);
  client.Send(request + "\r\n" + form);
  return platform::ParseOwnJson(client.ReadResponse().body);
}

// The envelope of a GET, read back as JSON.
inline platform::Json GetJson(int port, const std::string& target) {
  return Call(port, "GET", target);
}

// A form body of fields, each value escaped.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields)
    body += (body.empty() ? "" : "&") + k + "=" + nimbus::QueryEscape(v);
  return body;
}

// The central accounts of E2eLogin.
inline constexpr std::uint64_t kAdminAccount = 13800000001ULL;
inline constexpr std::uint64_t kPlainAccount = 13800000002ULL;
inline constexpr std::uint64_t kDevAccount = 13800000003ULL;
inline constexpr std::uint64_t kAdminBit = 1ULL << 40;
inline constexpr std::uint64_t kDevBit = 1ULL << 41;

class E2eLogin : public E2eService {
 protected:
  void SetUp() override {
    E2eService::SetUp();
    if (IsSkipped()) return;
    standin::ServeCentral(central_,
                          {{{"c-admin", kAdminBit | kAdminAccount, "管理", "a", 2000000000, 0},
                            {"c-plain", kPlainAccount, "普通", "p", 2000000000, 1},
                            {"c-dev", kDevBit | kDevAccount, "开发", "d", 2000000000, 1}},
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

// The central service's privilege check, answered privileged ("Level" 0) for token only.
inline standin::Answer PrivilegeFor(const standin::Recorded& r, const std::string& token) {
  const standin::Values q = r.Query();
  const auto t = q.find("t");
  const bool privileged = t != q.end() && !t->second.empty() && t->second[0] == token;
  return standin::Envelope(200, platform::Json{{"ID", 0}, {"Level", privileged ? 0 : 1}});
}

// The central service's master firmware versions: "7.7.7" for app 1.2.3 with mcu 4.5.6, every
// other pair unknown (404).
inline void ServeFwVer(standin::Server& central) {
  central.Route("GET", "/api/fwver", [](const standin::Recorded& r) {
    const standin::Values q = r.Query();
    const auto vers = q.find("vers");
    if (vers == q.end() || vers->second.empty() || vers->second[0] != "app:1.2.3,mcu:4.5.6")
      return standin::Envelope(404, nullptr, "unknown version");
    return standin::Envelope(200, "7.7.7");
  });
}

// A request with a form body, its envelope read back as JSON.
inline platform::Json SendForm(int port, const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& form,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return Call(port, method, path, Form(form), timeout);
}

// An IPv4 address of this host other than loopback, or "".
inline std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const in_addr ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(ip.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &ip, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The raw response to a request sent to host:port, so that the peer the service sees is host
// (the connection is closed by the service after the response).
inline std::string RawFrom(const std::string& host, int port, const std::string& request) {
  support::http::RawClient client(host, port, std::chrono::seconds(30));
  client.Send(request);
  return client.ReadToClose();
}

// The status line of a GET sent to host:port, so that the peer the service sees is host.
inline std::string StatusFrom(const std::string& host, int port, const std::string& target) {
  const std::string got =
      RawFrom(host, port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return got.substr(0, got.find("\r\n"));
}

// Devices' configuration, certificates, network queries, schemas and the operation log, as
// callers meet them on the wire. Networks and nodes are rows written straight to the tables.
class E2eDeviceData : public E2eLogin {
 protected:
  static constexpr char kStreamKey[] =
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    service_ = Start("service", std::string("stream_key: \"") + kStreamKey + "\"\n");
    WaitServing(*service_);
    admin_ = Login("c-admin")["data"]["token"];
    plain_ = Login("c-plain")["data"]["token"];
    // The stand-in knows central tokens only: this service's admin token is privileged here.
    central_.Route("GET", "/api/privileged", [this](const standin::Recorded& r) {
      ++privilegeChecks_;
      return PrivilegeFor(r, admin_);
    });
  }

  void AddNetwork(const std::string& name, std::uint64_t owner, const std::string& title) {
    db_->Exec("INSERT INTO vantor.network (name, owner, title, created, updated) VALUES ('" + name +
              "', " + std::to_string(owner) + ", '" + title + "', 1, 1)");
  }
  void AddNode(const std::string& net, int no, const std::string& serial) {
    db_->Exec("INSERT INTO vantor.node (network, node_no, serial, created, updated) VALUES ('" +
              net + "', " + std::to_string(no) + ", '" + serial + "', 1, 1)");
  }

  static std::string Unbase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
  }
  static std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
  }
  static std::uint32_t Le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  }
  // A text field: the bytes before the first zero byte.
  static std::string Field(const std::string& b, std::size_t at, std::size_t size) {
    const std::string f = b.substr(at, size);
    return f.substr(0, f.find('\0'));
  }

  // Decrypts the stream text under the service's version-0 key; fails the test when the
  // stream or its MAC is wrong.
  static std::string Open(const std::string& text, const std::string& header = "SO00") {
    const auto d = support::DecodeStream(Unbase64(text), Unhex(kStreamKey));
    EXPECT_TRUE(d && d->macOk && d->header == header);
    return d ? d->plain : "";
  }

  platform::Json Post(const std::string& target, const std::string& body, const std::string& type) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!type.empty()) req += "Content-Type: " + type + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return platform::ParseJson(support::http::RoundTrip(port_, req).body);
  }

  std::unique_ptr<Child> service_;
  std::string admin_;
  std::string plain_;
  std::atomic<int> privilegeChecks_{0};
};

inline std::vector<std::int64_t> Ids(const platform::Json& list) {
  std::vector<std::int64_t> ids;
  for (const platform::Json& e : list) ids.push_back(e["id"].get<std::int64_t>());
  return ids;
}

class E2eNodeData : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    service_ = Start("service", serviceCfg_);
    WaitServing(*service_);
    plain_ = Login("c-plain")["data"]["token"];
    admin_ = Login("c-admin")["data"]["token"];
    db_->Exec(
        "INSERT INTO vantor.network (name,owner,title,created,updated) VALUES "
        "('B:100'," +
        std::to_string(kPlainAccount) +
        ",'Net A',1,1),"
        "('B:200'," +
        std::to_string(kAdminAccount) + ",'Net B',1,1)");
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
  std::string serviceCfg_;  // more configuration lines, set before SetUp
};

}  // namespace e2e
