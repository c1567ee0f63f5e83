// Network transfers through the real binary: the code exchange with the central service, a
// local transfer, and a remote one between two service instances, each on a MariaDB of its
// own, through the push queue.
#include <cstdlib>
#include <map>
#include <random>

#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr char kOtp[] = "246810";
// Receiving accounts of the central stand-in, by login: known here, known on the second
// server, known behind a target that refuses logins, and the one a registration creates.
constexpr std::uint64_t kHere = 13911110001ULL;
constexpr std::uint64_t kThere = 13911110002ULL;
constexpr std::uint64_t kRefused = 13911110003ULL;
constexpr std::uint64_t kRegistered = 13911110004ULL;
constexpr std::uint64_t kOpsUid = nimbus::kRoleBits | 19999999999ULL;

// The names in dir, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class E2eTransfer : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    refuser_.Route("GET", "/api/login", standin::Envelope(401, nullptr, "login refused"));
  }
  // The central stand-in with the receiving accounts; the scheduler names the given servers.
  void ServeAccounts(std::map<std::string, std::string> scheduler) {
    standin::Central central{{{"c-admin", kAdminBit | kAdminAccount, "管理", "a", 2000000000, 0},
                              {"c-plain", kPlainAccount, "普通", "p", 2000000000, 1},
                              {"c-here", kHere, "此处", "13911110001", 2000000000, 1},
                              {"c-there", kThere, "彼处", "13911110002", 2000000000, 1},
                              {"c-refused", kRefused, "拒绝", "13911110003", 2000000000, 1}},
                             {}};
    central.otp = kOtp;
    central.registered = kRegistered;
    central.scheduler = std::move(scheduler);
    central.access = standin::CentralUser{"", kOpsUid, "运维", "ops", 2000000000, 0};
    standin::ServeCentral(central_, std::move(central));
  }
  platform::Json Xfer(const std::string& token,
                      std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {"t", token});
    // A transfer asks the central service up to four times and syncs a file: on a loaded
    // machine that takes longer than a plain request.
    return SendForm(port_, "POST", "/api/net/xfer", fields, 60s);
  }
  // Networks of the service's database as "name=owner;", by name.
  std::string Owners(support::Connection& db) {
    std::string out;
    for (const std::string& v :
         db.Column("SELECT CONCAT(name,'=',owner) FROM vantor.network ORDER BY name"))
      out += v + ";";
    return out;
  }
  std::vector<std::string> Paths(const std::string& path) {
    std::vector<std::string> out;
    for (const standin::Recorded& r : central_.Requests())
      if (r.path == path) out.push_back(r.method == "POST" ? r.body : r.query);
    return out;
  }
  void AddNetworks(support::Connection& db) {
    db.Exec(
        "INSERT INTO vantor.network (name,owner,title,props,created,updated) VALUES "
        "('B:1'," +
        std::to_string(kPlainAccount) +
        ",'one','{\"color\":\"red\"}',3,3),"
        "('B:10'," +
        std::to_string(kPlainAccount) +
        ",'ten','{}',2,2),"
        "('B:7'," +
        std::to_string(kPlainAccount) +
        ",'seven','{}',1,1),"
        "('B:2'," +
        std::to_string(kAdminAccount) + ",'two','{}',1,1)");
    db.Exec(
        "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
        "('B:1',1,'X-1a','{\"node_type\":\"0\"}',1,1),('B:1',2,'X-1b','{\"node_type\":\"1\"}',1,1),"
        "('B:10',1,'X-10','{\"node_type\":\"0\"}',1,1),('B:7',1,'X-7','{\"node_type\":\"0\"}',1,"
        "1)");
    db.Exec(
        "INSERT INTO vantor.device (network,node,type,macaddr,created,updated) VALUES "
        "('B:1',1,'usb','x-m1',1,1)");
  }

  standin::Server refuser_;
};

TEST_F(E2eTransfer, CodeExchangeAndLocalTransfer) {
  ServeAccounts({});
  // Ranges let the owners edit their networks.
  auto service = Start("service", "net_alloc: [[1, 99]]\n");
  WaitServing(*service);
  AddNetworks(*db_);
  const std::string plain = Login("c-plain")["data"]["token"];
  const std::string here = Login("c-here")["data"]["token"];
  const auto edit = [&](const std::string& token, const std::string& name) {
    return SendForm(port_, "POST", "/api/network",
                    {{"t", token}, {"name", name}, {"title", "x"}})["code"];
  };
  ASSERT_EQ(edit(plain, "B:1"), 200);  // the owner cache holds B:1 now

  platform::Json r = Xfer(plain, {{"network", "B:1"}});
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["mesg"], "missing 'mobile' or 'email'");
  r = Xfer(plain, {{"mobile", "p"}});
  EXPECT_EQ(r["code"], 422);
  EXPECT_EQ(r["mesg"], "不能把网络转给自己");
  EXPECT_TRUE(Paths("/api/sendotp").empty());

  // The first call sends the code and changes nothing; a wrong code transfers nothing.
  ASSERT_EQ(Xfer(plain, {{"network", "B:10"}, {"email", "new@e2e"}})["code"], 200);
  EXPECT_EQ(Paths("/api/sendotp"), (std::vector<std::string>{"email=new%40e2e"}));
  EXPECT_EQ(Xfer(plain, {{"network", "B:10"}, {"email", "new@e2e"}, {"code", "1"}})["code"], 500);
  const std::string before = "B:1=13800000002;B:10=13800000002;B:2=13800000001;B:7=13800000002;";
  EXPECT_EQ(Owners(*db_), before);

  // A new account is registered with the code; its networks stay on this server.
  ASSERT_EQ(Xfer(plain, {{"network", "B:10"}, {"email", "new@e2e"}, {"code", kOtp}})["code"], 200);
  EXPECT_EQ(Paths("/api/register"),
            (std::vector<std::string>{"email=new%40e2e&otp=1", "email=new%40e2e&otp=246810"}));
  // A known account confirms the code; an empty network moves all of the caller's.
  ASSERT_EQ(Xfer(plain, {{"mobile", "13911110001"}})["code"], 200);
  EXPECT_EQ(Xfer(plain, {{"mobile", "13911110001"}, {"code", "1"}})["code"], 500);
  ASSERT_EQ(Xfer(plain, {{"mobile", "13911110001"}, {"code", kOtp}})["code"], 200);
  EXPECT_EQ(Paths("/api/vrfyotp").back(), "code=246810&mobile=13911110001");
  EXPECT_EQ(Owners(*db_), "B:1=13911110001;B:10=13911110004;B:2=13800000001;B:7=13911110001;");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.node WHERE network IN ('B:1','B:7')"), "3");
  // The owner cache let go of the moved networks at once.
  EXPECT_EQ(edit(here, "B:1"), 200);
  EXPECT_EQ(edit(plain, "B:1"), 403);

  r = Xfer(plain, {{"mobile", "13911110001"}, {"code", kOtp}});
  EXPECT_EQ(r["code"], 404);
  EXPECT_EQ(r["mesg"], "没有可转移的网络");
  EXPECT_EQ(Listing(dir_.path() / "back"), (std::vector<std::string>{"deleted"}));
}

// A private MariaDB for the second service, started with scripts/devdb in a directory of
// its own and stopped with the object, on SecondDbHost.
class SecondDb {
 public:
  explicit SecondDb(const std::string& firstHost) : host_(SecondDbHost(firstHost)) {
    std::string tmpl = (fs::temp_directory_path() / "vantor-db2-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::mt19937_64 random{std::random_device{}()};
    password_ = std::to_string(random());
    started_ = Devdb("start") == 0;
  }
  ~SecondDb() {
    if (started_) Devdb("stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  support::DbAddress Address() const { return {host_, 3306, "vantor", password_, ""}; }
  std::string Log() const { return ReadFile(dir_ / "out"); }

 private:
  int Devdb(const std::string& what) {
    const std::string script =
        (fs::path(VANTOR_E2E_DIR) / ".." / ".." / "scripts" / "devdb").string();
    const std::string command = "VANTOR_DEVDB_HOST='" + host_ + "' VANTOR_DEVDB_DIR='" +
                                dir_.string() + "' VANTOR_DEVDB_PASS='" + password_ + "' bash '" +
                                script + "' " + what + " >>'" + (dir_ / "out").string() + "' 2>&1";
    return std::system(command.c_str());
  }

  std::string host_;
  fs::path dir_;
  std::string password_;
  bool started_ = false;
};

// The pusher's first pass comes a minute after the start, after the queue was looked at here;
// a restart with the test seam in place of that minute then delivers the queue at once.
TEST_F(E2eTransfer, RemoteTransferThroughThePushQueue) {
  SecondDb second(address_->host);
  ASSERT_TRUE(second.started()) << second.Log();
  support::Connection db2(second.Address());
  const TempDir dir2;
  const int port2 = support::http::FreePort();
  Child remote({"-conf", WriteConfigIn(dir2.path(), port2, second.Address().host,
                                       second.Address().password, "net_alloc: [[5000, 5999]]\n")
                             .string()},
               dir2.path(), "remote");
  WaitServing(remote, port2);
  ASSERT_FALSE(HasFatalFailure());

  ServeAccounts({{std::to_string(kThere), "http://127.0.0.1:" + std::to_string(port2)},
                 {std::to_string(kRefused), refuser_.BaseURL()}});
  auto service = Start("service");
  WaitServing(*service);
  AddNetworks(*db_);
  // Sets stored past the bounds, as data written before them: a node set of 5,002 keys moves
  // with its defined keys; a network set of 300 keys and a value of 9,000 bytes, which the
  // target's import refuses, keep their networks here.
  platform::Json big = {{"node_type", "0"}, {"node_name", "gate"}};
  for (int i = 0; i < 5000; ++i) big["k" + std::to_string(i)] = "v";
  db_->Exec("UPDATE vantor.node SET props='" + big.dump() + "' WHERE serial='X-1a'");
  platform::Json wide = platform::Json::object();
  for (int i = 100; i < 400; ++i) wide["k" + std::to_string(i)] = "v";
  db_->Exec("INSERT INTO vantor.network (name,owner,title,props,created,updated) VALUES ('B:8'," +
            std::to_string(kPlainAccount) + ",'wide','" + wide.dump() + "',1,1),('B:9'," +
            std::to_string(kPlainAccount) + ",'long','{}',1,1)");
  db_->Exec(
      "INSERT INTO vantor.node (network,node_no,serial,props,created,updated) VALUES "
      "('B:9',1,'X-9','{\"node_type\":\"0\",\"remark\":\"" +
      std::string(9000, 'r') + "\"}',1,1)");
  const std::string plain = Login("c-plain")["data"]["token"];

  ASSERT_EQ(Xfer(plain, {{"network", "B:1"}, {"mobile", "13911110002"}})["code"], 200);
  const fs::path back = dir_.path() / "back";
  EXPECT_EQ(Listing(back), (std::vector<std::string>{"deleted"}));
  ASSERT_EQ(Xfer(plain, {{"network", "B:1"}, {"mobile", "13911110002"}, {"code", kOtp}})["code"],
            200);
  ASSERT_EQ(Xfer(plain, {{"network", "B:7"}, {"mobile", "13911110003"}, {"code", kOtp}})["code"],
            200);
  const struct {
    const char* network;
    const char* named;
  } refused[] = {{"B:8", "network 'B:8' key 'k356': property set of more than 256 keys"},
                 {"B:9",
                  "network 'B:9' node 'X-9' key 'remark': value of property 'remark' longer than "
                  "8192 bytes"}};
  for (const auto& c : refused) {
    const platform::Json r =
        Xfer(plain, {{"network", c.network}, {"mobile", "13911110002"}, {"code", kOtp}});
    EXPECT_EQ(r["code"], 400) << r.dump();
    EXPECT_EQ(r["mesg"], c.named);
  }
  // Queued within the request; the networks, their nodes and devices are gone here.
  EXPECT_EQ(Listing(back), (std::vector<std::string>{"1.json", "7.json", "deleted"}));
  EXPECT_EQ(Owners(*db_), "B:10=13800000002;B:2=13800000001;B:8=13800000002;B:9=13800000002;");
  EXPECT_EQ(db_->Column("SELECT serial FROM vantor.node ORDER BY serial"),
            (std::vector<std::string>{"X-10", "X-9"}));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.device"), "0");
  const platform::Json queued = platform::ParseJson(ReadFile(back / "1.json"));
  EXPECT_EQ(queued["target"], "http://127.0.0.1:" + std::to_string(port2));
  EXPECT_EQ(queued["owner"], kThere);

  service.reset();
  ::setenv("VANTOR_TEST_PUSH_WAIT_MS", "500", 1);
  service = Start("pusher");
  ::unsetenv("VANTOR_TEST_PUSH_WAIT_MS");
  WaitServing(*service);
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(back / "done" / "1.json") && fs::exists(back / "err" / "7.json");
  })) << service->Err();
  EXPECT_EQ(Listing(back), (std::vector<std::string>{"deleted", "done", "err"}));
  EXPECT_EQ(Owners(db2), "B:5000=13911110002;");
  EXPECT_EQ(db2.Column("SELECT CONCAT_WS('|',serial,network,node_no) FROM vantor.node "
                       "ORDER BY serial"),
            (std::vector<std::string>{"X-1a|B:5000|1", "X-1b|B:5000|2"}));
  EXPECT_EQ(db2.Scalar("SELECT CONCAT_WS('|',JSON_VALUE(props,'$.node_type'),JSON_VALUE(props,"
                       "'$.node_name')) FROM vantor.node WHERE serial='X-1a'"),
            "0|gate");
  EXPECT_EQ(db2.Scalar("SELECT CONCAT_WS('|',macaddr,network) FROM vantor.device"), "x-m1|B:5000");
  EXPECT_EQ(db2.Scalar("SELECT title FROM vantor.network"), "one");

  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find("推送数据失败"), std::string::npos) << log;
  EXPECT_NE(log.find((back / "7.json").string()), std::string::npos) << log;
  EXPECT_NE(log.find("login refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("atrium-"), std::string::npos) << log;
  EXPECT_TRUE(service->Alive());
  EXPECT_TRUE(remote.Alive());
}

}  // namespace
