// The WebSocket endpoint through the real binary: admission, relaying between connections,
// the relay filter's gateway logs and readdressing, and the debug records, as gateways and
// client applications meet them on the wire.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <iostream>

#include "harness.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket client connection; every wait is bounded by five seconds.
class WsClient {
 public:
  // Connects from the local address from to 127.0.0.1:port (or the service on from's
  // interface) and upgrades target. Throws beast::system_error on a refusal, with the
  // service's answer in Response().
  WsClient(int port, const std::string& target, const std::string& agent = "e2e",
           const std::string& from = "127.0.0.1")
      : ws_(ioc_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    const auto host = asio::ip::make_address(from);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(host, 0));
    socket.connect(tcp::endpoint(host, static_cast<unsigned short>(port)));
    ws_.set_option(websocket::stream_base::decorator(
        [agent](websocket::request_type& req) { req.set(beast::http::field::user_agent, agent); }));
    Await([&](auto done) { ws_.async_handshake(res_, "127.0.0.1", target, done); });
  }

  const websocket::response_type& Response() const { return res_; }
  // How the service sees this connection.
  std::string Addr() const {
    const auto ep = beast::get_lowest_layer(ws_).socket().local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void Send(const platform::Json& event) { SendText(event.dump()); }
  void SendText(const std::string& text) {
    ws_.text(true);
    Await([&](auto done) { ws_.async_write(asio::buffer(text), done); });
  }
  void SendBinary(const std::string& bytes) {
    ws_.binary(true);
    Await([&](auto done) { ws_.async_write(asio::buffer(bytes), done); });
  }
  // The next text message; keep-alive pings are skipped.
  std::string NextText() {
    for (;;) {
      beast::flat_buffer buf;
      Await([&](auto done) { ws_.async_read(buf, done); });
      std::string text = beast::buffers_to_string(buf.data());
      if (text.find(R"("subj":"ping")") == std::string::npos) return text;
    }
  }
  platform::Json Next() { return platform::ParseJson(NextText()); }
  // Whether the service ends the connection (rather than leave it open) within the wait.
  bool Ended() {
    try {
      NextText();
      return false;
    } catch (const beast::system_error& e) {
      return e.code() != beast::error::timeout;
    }
  }

 private:
  template <typename Start>
  void Await(Start start) {
    beast::error_code ec;
    bool done = false;
    start([&](beast::error_code e, std::size_t = 0) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < end) ioc_.run_one_until(end);
    if (!done) {
      beast::get_lowest_layer(ws_).socket().close();
      while (!done) ioc_.run_one();
      throw beast::system_error(beast::error::timeout);
    }
    if (ec) throw beast::system_error(ec);
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type res_;
};

// The envelope the service answers an upgrade request with when it refuses it.
platform::Json Refusal(int port, const std::string& target, const std::string& agent = "e2e",
                       const std::string& from = "127.0.0.1") {
  try {
    WsClient ws(port, target, agent, from);
  } catch (const beast::system_error& e) {
    if (e.code() != websocket::error::upgrade_declined) throw;
    // The refusal's body is not kept by the handshake; ask again over plain HTTP (the
    // refusal comes before the upgrade fields are looked at).
  }
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
                              "\r\nConnection: close\r\n\r\n";
  if (from == "127.0.0.1") return platform::ParseJson(support::http::RoundTrip(port, request).body);
  const std::string got = RawFrom(from, port, request);
  return platform::ParseJson(got.substr(got.find("\r\n\r\n") + 4));
}

platform::Json Event(const std::string& chan, const std::string& subj, const std::string& net,
                     platform::Json data = platform::Json::object()) {
  return {{"data", std::move(data)}, {"chan", chan}, {"subj", subj}, {"net", net}, {"time", 1}};
}

constexpr char kGatewayAgent[] = "  KESTREL /2.4.1 (linux)";
// A refused channel: the checker's rule is the message, its failure the data.
constexpr char kRule[] = "由字母、数字和_.:/-构成，长度1~32";

class E2eWs : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    loggingCfg_ = "debug: true, ";
    service_ = Start("service", "net_alloc: [[10000, 10009]]\n");
    WaitServing(*service_);
    admin_ = Login("c-admin")["data"]["token"];
    plain_ = Login("c-plain")["data"]["token"];
    central_.Route("GET", "/api/privileged",
                   [this](const standin::Recorded& r) { return PrivilegeFor(r, admin_); });
    db_->Exec(
        "INSERT INTO vantor.network (name, owner, title, created, updated) VALUES "
        "('B:100', " +
        std::to_string(kPlainAccount) + ", 'mine', 1, 1), ('B:200', " +
        std::to_string(kAdminAccount) + ", 'theirs', 1, 1), ('B:12', 77, 'seventy-seven', 1, 1)");
  }

  void TearDown() override {
    if (HasFailure() && service_) {
      std::cerr << "--- websocket.log\n" << Log("websocket.log") << "--- log\n" << Log("log");
    }
  }

  std::unique_ptr<WsClient> Gateway(const std::string& chans) {
    return std::make_unique<WsClient>(port_, "/api/ws?" + chans, kGatewayAgent);
  }
  std::unique_ptr<WsClient> User(const std::string& token, const std::string& chans = "") {
    return std::make_unique<WsClient>(port_, "/api/ws?t=" + token + chans);
  }
  platform::Json Chans() { return GetJson(port_, "/api/ws/chans")["data"]; }
  std::string Log(const std::string& name) { return ReadFile(dir_.path() / "logs" / name); }

  std::unique_ptr<Child> service_;
  std::string admin_;
  std::string plain_;
};

TEST_F(E2eWs, AdmissionByAgentAddressTokenAndChannels) {
  const std::string other = OtherLocalAddress();
  const std::string ownChan = "C:" + std::to_string(kPlainAccount);
  const std::string foreign = "C:" + std::to_string(kAdminAccount);

  // Refused before the upgrade: code and message of the envelope.
  struct Refused {
    std::string target, agent, from;
    std::int64_t code;
    std::string mesg;
  };
  std::vector<Refused> refused = {
      {"/api/ws?t=not-a-token&chan=x", "e2e", "127.0.0.1", 401, ""},
      {"/api/ws?t=" + plain_ + "&chan=kestrel", "e2e", "127.0.0.1", 403, "您没有使用本API的权限"},
      {"/api/ws?t=" + plain_ + "&chan=" + foreign, "e2e", "127.0.0.1", 403,
       "您没有使用本API的权限"},
      {"/api/ws?t=" + plain_ + "&chan=" + std::string(33, 'a'), "e2e", "127.0.0.1", 400, kRule},
      {"/api/ws?t=" + plain_ + "&chan=a%20b", "e2e", "127.0.0.1", 400, kRule},
      {"/api/ws", kGatewayAgent, "127.0.0.1", 400, "缺少侦听通道'chan'"},
  };
  if (!other.empty()) refused.push_back({"/api/ws?chan=kestrel", kGatewayAgent, other, 401, ""});
  for (const Refused& c : refused) {
    const platform::Json reply = Refusal(port_, c.target, c.agent, c.from);
    EXPECT_EQ(reply["code"], c.code) << c.target << " from " << c.from << ": " << reply.dump();
    if (!c.mesg.empty()) {
      EXPECT_EQ(reply["mesg"], c.mesg) << c.target;
    }
    if (c.mesg == kRule) {
      EXPECT_TRUE(reply["data"].get<std::string>().starts_with("侦听通道chans的格式不正确"));
    }
  }

  // An admitted caller whose request is no WebSocket upgrade gets the layer's own refusal.
  EXPECT_EQ(support::http::RoundTrip(port_,
                                     "GET /api/ws?chan=x HTTP/1.1\r\nHost: x\r\n"
                                     "User-Agent: kestrel\r\n\r\n")
                .status,
            400);

  // Admitted: the 101 carries the handshake's fields only; every connection is listed under
  // each of its channels once.
  auto gateway = Gateway("chan=kestrel");
  auto own = User(plain_, "&chan=" + ownChan);
  auto abc = User(plain_, "&chan=a&chan=a&chan=b");
  auto privileged = User(admin_, "&chan=kestrel&chan=" + ownChan);
  std::vector<std::string> fields;
  for (const auto& f : gateway->Response()) fields.emplace_back(f.name_string());
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"Connection", "Sec-WebSocket-Accept", "Upgrade"}));
  EXPECT_EQ(gateway->Response().result_int(), 101);

  const platform::Json chans = Chans();
  const auto listed = [&](const std::string& chan) {
    std::vector<std::string> addrs;
    for (const auto& a : chans.value(chan, platform::Json::array())) addrs.push_back(a);
    std::sort(addrs.begin(), addrs.end());
    return addrs;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(listed("kestrel"), sorted({gateway->Addr(), privileged->Addr()}));
  EXPECT_EQ(listed(ownChan), sorted({own->Addr(), abc->Addr(), privileged->Addr()}));
  EXPECT_EQ(listed("a"), std::vector<std::string>{abc->Addr()});
  EXPECT_EQ(listed("b"), std::vector<std::string>{abc->Addr()});
  EXPECT_EQ(listed("C:" + std::to_string(kAdminAccount)),
            std::vector<std::string>{privileged->Addr()});

  if (!other.empty()) {
    EXPECT_EQ(StatusFrom(other, port_, "/api/ws/chans"), "HTTP/1.1 404 Not Found");
  }
}

TEST_F(E2eWs, EventsReachTheOtherListenersOnlyAndStayWithTheirOwners) {
  auto a = User(plain_, "&chan=x");
  auto b = Gateway("chan=x");
  auto privileged = User(admin_, "&chan=x");

  // No echo: a's own event never comes back, so the first thing a reads is b's answer.
  a->Send(Event("x", "hello", "B:100", {{"n", 1}}));
  const platform::Json got = b->Next();
  EXPECT_EQ(got["subj"], "hello");
  EXPECT_EQ(got["data"], (platform::Json{{"n", 1}}));
  EXPECT_NE(got["time"], 1);  // the relay's clock
  EXPECT_EQ(privileged->Next()["subj"], "hello");
  b->Send(Event("x", "answer", ""));
  EXPECT_EQ(a->Next()["subj"], "answer");
  EXPECT_EQ(privileged->Next()["subj"], "answer");

  // A user's event for a network of another owner (or an unknown one) is dropped; the
  // connection stays and the same event from a gateway or a privileged user is relayed.
  a->Send(Event("x", "foreign", "B:200"));
  a->Send(Event("x", "unknown", "B:404"));
  a->Send(Event("x", "unformed", "100"));
  a->Send(Event("", "no channel", "B:100"));
  a->Send(Event("x", "own again", "B:100"));
  EXPECT_EQ(b->Next()["subj"], "own again");
  EXPECT_EQ(privileged->Next()["subj"], "own again");
  privileged->Send(Event("x", "foreign by privilege", "B:200"));
  EXPECT_EQ(b->Next()["subj"], "foreign by privilege");
  EXPECT_EQ(a->Next()["subj"], "foreign by privilege");

  // A binary frame is skipped; text that is no event ends its connection only.
  a->SendBinary(std::string("\x00\x01{}", 4));
  a->Send(Event("x", "after binary", "B:100"));
  EXPECT_EQ(b->Next()["subj"], "after binary");
  EXPECT_EQ(privileged->Next()["subj"], "after binary");
  a->SendText("{not json");
  EXPECT_TRUE(a->Ended());
  privileged->SendText(R"({"chan": 5})");
  EXPECT_TRUE(privileged->Ended());
  auto c = Gateway("chan=x");
  c->Send(Event("x", "still relaying", ""));
  EXPECT_EQ(b->Next()["subj"], "still relaying");
}

TEST_F(E2eWs, LogEventsBecomeGatewayLogRecordsAndAreNeverRelayed) {
  auto listener = Gateway("chan=LOG&chan=marker");
  auto gateway = Gateway("chan=other");
  gateway->Send(Event("LOG", "version {{ver}}", "B:12", {{"ver", 1.2}, {"x", 5}}));
  gateway->Send(Event("LOG", "named", "B:12", {{"basename", "gw7"}}));
  gateway->Send(Event("LOG", "no network", ""));
  gateway->Send(Event("LOG", "only the prefix", "B:"));
  gateway->Send(Event("LOG", "climbing", "B:12", {{"basename", "../../escaped"}}));
  gateway->Send(Event("LOG", "climbing by net", "B:../../escaped2"));
  gateway->Send(Event("LOG", "nul", "B:12", {{"basename", std::string("a\0b", 3)}}));
  gateway->Send(Event("marker", "done", ""));
  // The listener of "LOG" receives nothing of it: the marker comes first.
  EXPECT_EQ(listener->Next()["subj"], "done");

  const std::string twelve = Log("kestrel/12");
  EXPECT_NE(twelve.find(": version 1.2\n  x: 5\n"), std::string::npos) << twelve;
  EXPECT_EQ(twelve.find("climbing"), std::string::npos);
  EXPECT_EQ(twelve.find("nul"), std::string::npos);
  EXPECT_NE(Log("kestrel/gw7").find(": named\n"), std::string::npos);
  const std::string log = Log("kestrel/log");
  EXPECT_NE(log.find(": no network\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": only the prefix\n"), std::string::npos) << log;
  std::vector<std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(dir_.path())) {
    if (f.is_regular_file()) files.push_back(fs::relative(f.path(), dir_.path()).string());
  }
  for (const std::string& f : files) EXPECT_EQ(f.find("escaped"), std::string::npos) << f;
}

TEST_F(E2eWs, ServiceChannelGoesToTheNetworkOwner) {
  auto owner = User(admin_, "&chan=C:77");
  auto service = Gateway("chan=vantor&chan=other");
  auto gateway = Gateway("chan=x");
  gateway->Send(Event("vantor", "unowned", "B:999"));  // dropped; the connection stays
  gateway->Send(Event("vantor", "status", "B:12", {{"online", 3}}));
  const platform::Json got = owner->Next();
  EXPECT_EQ(got["chan"], "C:77");
  EXPECT_EQ(got["subj"], "status");
  EXPECT_EQ(got["net"], "B:12");
  // Nothing reaches the listeners of the service channel itself: the marker comes first.
  gateway->Send(Event("other", "marker", ""));
  EXPECT_EQ(service->Next()["subj"], "marker");

  const std::string debug = Log("websocket.log");
  EXPECT_NE(debug.find("dispatch: vantor: 无法找到'B:999'的属主"), std::string::npos) << debug;
  EXPECT_NE(debug.find("dispatch: vantor: 转发'B:12'的消息到'C:77'"), std::string::npos);
}

// The owner of a service-channel event that is not cached comes from the database: while
// that look-up waits (the table is locked), new connections are still admitted and listed.
TEST_F(E2eWs, AnOwnerLookUpThatWaitsHoldsNoNewConnection) {
  auto owner = User(admin_, "&chan=C:77");
  auto gateway = Gateway("chan=x");
  support::Connection watcher(*address_);
  db_->Exec("LOCK TABLES vantor.network WRITE");
  gateway->Send(Event("vantor", "status", "B:12", {{"online", 3}}));
  ASSERT_TRUE(Eventually([&] {
    return watcher
               .Scalar(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='vantor' AND "
                   "STATE LIKE 'Waiting for table%' AND INFO LIKE '%network%'")
               .value_or("0") != "0";
  }));

  auto late = Gateway("chan=late");
  EXPECT_TRUE(Eventually([&] {
    const platform::Json listed = Chans().value("late", platform::Json::array());
    return listed.size() == 1 && listed[0] == late->Addr();
  }));
  db_->Exec("UNLOCK TABLES");
  const platform::Json got = owner->Next();
  EXPECT_EQ(got["chan"], "C:77");
  EXPECT_EQ(got["subj"], "status");
}

// A connection is listed before its 101 leaves: an event published the moment the peer has
// the answer reaches it. Many upgrades at once, each followed at once by an event on its own
// channel from another connection, so that a late listing shows as a lost event.
TEST_F(E2eWs, EventPublishedRightAfterTheUpgradeArrives) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> lost = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto publisher = Gateway("chan=pub" + std::to_string(t));
        for (int i = 0; i < kRounds; ++i) {
          const std::string chan = "s" + std::to_string(t) + "-" + std::to_string(i);
          auto subscriber = Gateway("chan=" + chan);
          publisher->Send(Event(chan, "first", ""));
          try {
            if (subscriber->Next()["subj"] != "first") ++lost;
          } catch (const beast::system_error&) {
            ++lost;  // not there within the wait
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "connection " << t << ": " << e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lost.load(), 0) << "of " << kThreads * kRounds;
}

// A subscriber that stops reading is cut once the frames waiting for it pass its session's
// bound in bytes, long before they would pass its bound in frames; the publisher and the
// subscriber that reads are served on meanwhile.
TEST_F(E2eWs, ReaderThatNeverReadsIsCutAtItsBoundInBytes) {
  support::http::RawClient stalled(port_);
  stalled.Send(support::http::WsUpgrade("/api/ws?chan=big", kGatewayAgent));
  ASSERT_EQ(stalled.ReadResponse().status, 101);
  auto reader = Gateway("chan=big");
  auto publisher = Gateway("chan=pub");
  // About 1.2 MB a frame once '<' is escaped: 48 MB in all, far past what the bound and the
  // sockets hold, and 40 frames, far within the bound in frames.
  constexpr int kEvents = 40;
  const std::string pad(200000, '<');
  for (int i = 0; i < kEvents; ++i) {
    publisher->Send(Event("big", std::to_string(i), "", {{"pad", pad}}));
    const platform::Json got = reader->Next();
    ASSERT_EQ(got["subj"], std::to_string(i));
    ASSERT_EQ(got["data"]["pad"], pad);
  }
  EXPECT_TRUE(Eventually([&] { return stalled.HungUp(); }));
  publisher->Send(Event("big", "after", ""));
  EXPECT_EQ(reader->Next()["subj"], "after");
}

// A gateway's heartbeat makes the service report its network's status: the report reaches
// the owner's channel.
TEST_F(E2eWs, StatusReportOfAHeartbeatReachesTheOwner) {
  db_->Exec(
      "INSERT INTO vantor.node (network, node_no, serial, created, updated) VALUES "
      "('B:100', 1, 'SN-A', 1, 1), ('B:100', 2, 'SN-B', 1, 1)");
  auto owner = User(plain_, "&chan=C:" + std::to_string(kPlainAccount));
  const platform::Json beat = GetJson(
      port_, "/api/heartbeat?netid=100&nodeid=1&type=node&props=online:1&props=_nodeid:2,online:0");
  ASSERT_EQ(beat["code"], 200) << beat.dump();
  const platform::Json got = owner->Next();
  EXPECT_EQ(got["chan"], "C:" + std::to_string(kPlainAccount));
  EXPECT_EQ(got["subj"], "network");
  EXPECT_EQ(got["data"]["network"], "B:100");
  EXPECT_EQ(got["data"]["online"], 1);
  EXPECT_EQ(got["data"]["offline"], 1);
}

TEST_F(E2eWs, NetworkCreationReachesGatewaysAndItsKeyStaysOutOfTheDebugLog) {
  auto gateway = Gateway("chan=kestrel");
  const platform::Json created =
      SendForm(port_, "POST", "/api/network", {{"t", plain_}, {"name", "B:"}, {"title", "new"}});
  ASSERT_EQ(created["code"], 200) << created.dump();
  const platform::Json got = gateway->Next();
  EXPECT_EQ(got["subj"], "network");
  EXPECT_EQ(got["data"]["action"], "create");
  EXPECT_EQ(got["data"]["network"], created["data"]["name"]);
  const std::string key = got["data"]["authkey"];
  ASSERT_FALSE(key.empty());

  auto client = Gateway("chan=y");
  client->Send(
      Event("y", "summary", "",
            {{"k", "abcdefghijklmnopqrstuvwxyz"}, {"e", "abcdefghijklmn"}, {"db_pwd", "hunter2"}}));
  client->Send(Event("y", "end", ""));
  EXPECT_TRUE(
      Eventually([&] { return Log("websocket.log").find("subj=end") != std::string::npos; }));
  const std::string debug = Log("websocket.log");
  EXPECT_EQ(debug.find(key), std::string::npos);
  EXPECT_EQ(debug.find("hunter2"), std::string::npos);
  EXPECT_NE(debug.find("authkey:***"), std::string::npos) << debug;
  EXPECT_NE(debug.find("db_pwd:***"), std::string::npos);
  EXPECT_NE(debug.find(R"(k:"abcdefghijklmno...)"), std::string::npos);
  EXPECT_NE(debug.find(R"(e:"abcdefghijklmn")"), std::string::npos);  // 16 bytes: not cut
}

// ---------------------------------------------------------------------------------------
// Bounds on sessions, with the service's limit of open files lowered to a few hundred and its
// keep-alive sweeps five times a second. The sessions of the crowds never read.

constexpr int kFewDescriptors = 384;
constexpr std::size_t kSessionsPerAccount = 64;  // the README's

using support::http::RawClient;
using Crowd = std::vector<std::unique_ptr<RawClient>>;

class E2eWsBounds : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    const fs::path conf = WriteConfig(address_->password);
    ::setenv("VANTOR_TEST_PING_MS", "200", 1);
    service_ = std::make_unique<Child>(
        std::vector<std::string>{"--nofile=" + std::to_string(kFewDescriptors), VANTOR_BINARY,
                                 "-conf", conf.string()},
        dir_.path(), "service", "/usr/bin/prlimit");
    ::unsetenv("VANTOR_TEST_PING_MS");
    WaitServing(*service_);
    plain_ = Login("c-plain")["data"]["token"];
    dev_ = Login("c-dev")["data"]["token"];
    central_.Route("GET", "/api/privileged",
                   [](const standin::Recorded& r) { return PrivilegeFor(r, ""); });
  }

  // Asks for sessions on target until one is refused, adding those admitted to crowd; returns
  // the refusal (a connection closed without an answer throws).
  support::http::Response FillUp(Crowd& crowd, const std::string& target,
                                 const std::string& agent) {
    for (;;) {
      auto c = std::make_unique<RawClient>(port_, 20s);
      c->Send(support::http::WsUpgrade(target, agent));
      support::http::Response r = c->ReadResponse();
      if (r.status != 101 || crowd.size() >= kFewDescriptors) {
        refused_port_ = c->LocalPort();
        return r;
      }
      crowd.push_back(std::move(c));
    }
  }
  // Fills crowd up until it holds want sessions (places of sessions that ended come back
  // once the service has seen them end); false when it does not within a few seconds.
  bool FillUpTo(Crowd& crowd, const std::string& target, const std::string& agent,
                std::size_t want) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (crowd.size() < want && std::chrono::steady_clock::now() < end) {
      FillUp(crowd, target, agent);
      std::this_thread::sleep_for(20ms);
    }
    return crowd.size() == want;
  }
  // Many callers at once: each closes its share of crowd while asking for sessions on target,
  // holding those admitted, which are returned.
  Crowd Churn(Crowd& crowd, const std::string& target, const std::string& agent) {
    constexpr int kCallers = 8;
    std::vector<Crowd> got(kCallers);
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        try {
          for (std::size_t i = t; i < crowd.size(); i += kCallers) {
            crowd[i].reset();
            auto c = std::make_unique<RawClient>(port_, 20s);
            c->Send(support::http::WsUpgrade(target, agent));
            const int status = c->ReadResponse().status;
            EXPECT_TRUE(status == 101 || status == 503) << status;
            if (status == 101) got[t].push_back(std::move(c));
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << "caller " << t << ": " << e.what();
        }
      });
    }
    callers.clear();
    std::erase(crowd, nullptr);
    Crowd admitted;
    for (Crowd& g : got) std::move(g.begin(), g.end(), std::back_inserter(admitted));
    return admitted;
  }
  bool Logged(const std::string& what) {
    return Eventually(
        [&] { return ReadFile(dir_.path() / "logs" / "log").find(what) != std::string::npos; });
  }

  std::unique_ptr<Child> service_;
  std::string plain_;
  std::string dev_;
  int refused_port_ = 0;
};

// One user's sessions stop at the user's bound, before the handshake and without cutting
// any; another user is served meanwhile, and a burst of the user's sessions leaving and
// arriving at once leaves the bound where it was.
TEST_F(E2eWsBounds, OneUsersSessionsStopAtTheUsersBound) {
  const std::string mine = "/api/ws?t=" + plain_;
  Crowd crowd;
  const support::http::Response refused = FillUp(crowd, mine, "e2e");
  EXPECT_EQ(crowd.size(), kSessionsPerAccount);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many WebSocket sessions for this account");
  EXPECT_TRUE(Logged("/api/ws: refused 127.0.0.1:" + std::to_string(refused_port_)));
  for (const auto& c : crowd) EXPECT_FALSE(c->HungUp());

  WsClient other(port_, "/api/ws?t=" + dev_ + "&chan=y");
  WsClient gateway(port_, "/api/ws?chan=g", kGatewayAgent);
  gateway.Send(Event("y", "to the other user", ""));
  EXPECT_EQ(other.Next()["subj"], "to the other user");

  Crowd more = Churn(crowd, mine, "e2e");
  std::move(more.begin(), more.end(), std::back_inserter(crowd));
  EXPECT_TRUE(FillUpTo(crowd, mine, "e2e", kSessionsPerAccount)) << crowd.size();
  EXPECT_EQ(FillUp(crowd, mine, "e2e").status, 503);
  EXPECT_EQ(crowd.size(), kSessionsPerAccount);
}

// Gateways' sessions stop below the descriptor reserve: past the total an upgrade is refused
// before the handshake and no session is cut, while new connections are answered throughout
// and the sessions opened before relay on; places of sessions that leave in a burst come back.
TEST_F(E2eWsBounds, SessionsStopBelowTheDescriptorReserve) {
  WsClient listener(port_, "/api/ws?chan=x", kGatewayAgent);
  WsClient publisher(port_, "/api/ws?chan=pub", kGatewayAgent);
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::jthread prober([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      try {
        RawClient c(port_, 5s);
        c.Send("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
        ++(c.ReadResponse().status == 200 ? answered : unanswered);
      } catch (const std::runtime_error&) {
        ++unanswered;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  Crowd crowd;
  const std::string target = "/api/ws?chan=crowd";
  const support::http::Response refused = FillUp(crowd, target, kGatewayAgent);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many WebSocket sessions");
  EXPECT_TRUE(Logged("/api/ws: refused 127.0.0.1:" + std::to_string(refused_port_)));
  EXPECT_GT(crowd.size(), kFewDescriptors / 2);
  EXPECT_LT(crowd.size(), kFewDescriptors - 64);
  for (const auto& c : crowd) EXPECT_FALSE(c->HungUp());
  publisher.Send(Event("x", "after the crowd", ""));
  EXPECT_EQ(listener.Next()["subj"], "after the crowd");

  const std::size_t full = crowd.size();
  Crowd more = Churn(crowd, target, kGatewayAgent);
  std::move(more.begin(), more.end(), std::back_inserter(crowd));
  EXPECT_TRUE(FillUpTo(crowd, target, kGatewayAgent, full)) << crowd.size() << " of " << full;
  EXPECT_EQ(FillUp(crowd, target, kGatewayAgent).status, 503);
  listener.Send(Event("pub", "still relaying", ""));
  EXPECT_EQ(publisher.Next()["subj"], "still relaying");
  prober.request_stop();
  prober.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
}

// A session that takes nothing it is sent is reset once its writes have made no progress for
// two keep-alive intervals, long before its queue's bounds; the reading one is served on.
TEST_F(E2eWsBounds, SessionThatTakesNothingIsResetAfterTwoPings) {
  RawClient stalled(port_);
  stalled.Send(support::http::WsUpgrade("/api/ws?chan=big", kGatewayAgent));
  ASSERT_EQ(stalled.ReadResponse().status, 101);
  WsClient reader(port_, "/api/ws?chan=big", kGatewayAgent);
  WsClient publisher(port_, "/api/ws?chan=pub", kGatewayAgent);
  // About 1.2 MB a frame once '<' is escaped: 7.2 MB, more than the sockets hold and less
  // than the queue's bound in bytes.
  const std::string pad(200000, '<');
  for (int i = 0; i < 6; ++i) {
    publisher.Send(Event("big", std::to_string(i), "", {{"pad", pad}}));
    ASSERT_EQ(reader.Next()["subj"], std::to_string(i));
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!stalled.HungUp() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stalled.HungUp());
  publisher.Send(Event("big", "after", ""));
  EXPECT_EQ(reader.Next()["subj"], "after");
}

}  // namespace
}  // namespace e2e
