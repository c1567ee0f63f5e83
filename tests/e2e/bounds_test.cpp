// Hostile input through the real binary: nested and oversized JSON at every door that reads
// it, and oversized property sets at every door that reads property lists. Each door refuses
// them as it refuses any malformed input, and the service stays up.
#include "harness.h"

namespace {

using namespace e2e;
using support::http::RawClient;

constexpr char kBoundSn1[] = "AP-0003-00001";
constexpr char kBoundSn2[] = "AP-0003-00002";
constexpr char kDeepText[] = "nesting deeper than 64 levels";
constexpr char kWideText[] = "object of more than 4096 members";
constexpr char kManyText[] = "document of more than 2000000 values";
constexpr std::size_t kMaxValues = 2000000;
constexpr char kManyProps[] = "property set of more than 256 keys";

// levels arrays inside each other.
std::string BoundDeep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A list of n zeros.
std::string BoundZeros(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
  return text + "]";
}

// The members "m0".."m<n-1>" of an object, without its braces.
std::string BoundMembers(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v\"";
  return text;
}

// A property list of the keys "k<from>".."k<from+n-1>" with value v, in comma form.
std::string BoundProps(int n, const std::string& v = "1", int from = 0) {
  std::string text;
  for (int i = from; i < from + n; ++i)
    text += (i > from ? ",k" : "k") + std::to_string(i) + ":" + v;
  return text;
}

class E2eBounds : public E2eLogin {
 protected:
  void SetUp() override {
    E2eLogin::SetUp();
    if (IsSkipped()) return;
    // Uploads of any size up to the form's bound and beyond.
    uploadCfg_ = "limit: 67108864, chunk: 33554432, ";
    service_ = Start("service", "net_alloc: [[300, 399]]\n");
    WaitServing(*service_);
    plain_ = Login("c-plain")["data"]["token"];
    admin_ = Login("c-admin")["data"]["token"];
    central_.Route("GET", "/api/privileged",
                   [this](const standin::Recorded& r) { return PrivilegeFor(r, admin_); });
    db_->Exec("INSERT INTO vantor.network (name,owner,title,created,updated) VALUES ('B:100'," +
              std::to_string(kPlainAccount) + ",'t',1,1)");
    db_->Exec(
        "INSERT INTO vantor.node (network,node_no,serial,created,updated) VALUES "
        "('B:100',1,'" +
        std::string(kBoundSn1) + "',1,1)");
  }

  // The envelope of a request whose body is sent with the given content type (none: "").
  platform::Json Body(const std::string& method, const std::string& target, const std::string& type,
                      const std::string& body,
                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return platform::ParseJson(Send(method, target, type, body, timeout).body);
  }
  // The response to such a request; with length, only its head is sent, declaring that length.
  support::http::Response Send(const std::string& method, const std::string& target,
                               const std::string& type, const std::string& body,
                               std::chrono::seconds timeout = std::chrono::seconds(30),
                               std::optional<std::size_t> length = std::nullopt) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!type.empty()) req += "Content-Type: " + type + "\r\n";
    req += "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n";
    RawClient client(port_, timeout);
    client.Send(req);
    if (!length) client.Send(body);
    return client.ReadResponse();
  }
  platform::Json Form(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& form) {
    return SendForm(port_, method, target, form, std::chrono::seconds(30));
  }
  // A gateway's connection listening on chan.
  std::unique_ptr<RawClient> Gateway(const std::string& chan) {
    auto gw = std::make_unique<RawClient>(port_, std::chrono::seconds(10));
    gw->Send(support::http::WsUpgrade("/api/ws?chan=" + chan, "kestrel/e2e"));
    EXPECT_EQ(gw->ReadResponse().status, 101);
    return gw;
  }
  // Sends text as one message of a new gateway connection: "ended" when the service ends the
  // connection, "open" when it keeps it.
  std::string GatewayMessage(const std::string& text) {
    auto gw = Gateway("bound-out");
    gw->Send(support::http::WsTextFrame(text));
    return gw->PeerClosed() ? "ended" : "open";
  }
  // The next event the listener receives, keep-alive pings skipped.
  static platform::Json NextEvent(RawClient& listener) {
    for (;;) {
      platform::Json e = platform::ParseJson(support::http::ReadWsFrame(listener));
      if (e["subj"] != "ping") return e;
    }
  }
  std::string Log() { return ReadFile(dir_.path() / "logs" / "log"); }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql).value_or("NULL"); }

  std::unique_ptr<Child> service_;
  std::string plain_;
  std::string admin_;
};

// Every door that reads outside JSON, with a value nested 65 levels deep, with an object of
// 4,097 members and with a document of more than 2,000,000 values, answers its usual refusal;
// every door that reads property lists (which do not nest) refuses 4,097 keys with the
// property bound. The service is up after each.
TEST_F(E2eBounds, EveryDoorRefusesDeepAndWideInput) {
  auto listener = Gateway("bound");
  const std::string oplog = "/api/oplog?t=" + plain_;
  const std::string wideProps = BoundProps(4097);
  enum Input { kDeep, kWide, kMany };
  struct Door {
    std::string name;
    std::function<std::string(Input)> send;  // the answer as text
    std::vector<std::string> want;           // in the answer
  };
  const std::vector<Door> doors = {
      // The member-by-member body reader of every endpoint: the framework's 500. Its
      // members count as one document.
      {"JSON body",
       [&](Input in) {
         const std::string body = in == kDeep   ? R"({"t":"x","props":)" + BoundDeep(64) + "}"
                                  : in == kWide ? "{" + BoundMembers(4097) + "}"
                                                : R"({"t":"x","a":)" + BoundZeros(kMaxValues / 2) +
                                                      R"(,"b":)" + BoundZeros(kMaxValues / 2) + "}";
         return Body("POST", "/api/node", "application/json", body).dump();
       },
       {R"("code":500)", "parseArgs"}},
      // The package of "/api/net/restore": its checker's 400, before the token is looked at.
      // Given as a text inside a JSON body, it is a document of its own.
      {"restore data",
       [&](Input in) {
         if (in == kMany) {
           const std::string data = R"({\"networks\":[],\"x\":)" + BoundZeros(kMaxValues) + "}";
           return Body("POST", "/api/net/restore", "application/json",
                       R"({"t":"x","owner":"1","data":")" + data + "\"}")
               .dump();
         }
         const std::string data = R"({"networks":[{"props":)" +
                                  (in == kDeep ? BoundDeep(62) : "{" + BoundMembers(4097) + "}") +
                                  "}]}";
         return Form("POST", "/api/net/restore", {{"t", "x"}, {"data", data}, {"owner", "1"}})
             .dump();
       },
       {R"("code":400)", "符合/api/net/xfer导出的格式", "(arg: data)"}},
      {"oplog",
       [&](Input in) {
         const std::string body =
             in == kDeep   ? R"([{"action":"login","x":)" + BoundDeep(63) + "}]"
             : in == kWide ? R"([{"action":"login",)" + BoundMembers(4096) + "}]"
                           : R"([{"action":"login","x":)" + BoundZeros(kMaxValues) + "}]";
         return Body("POST", oplog, "", body).dump();
       },
       {R"("code":400)", "oplog格式错误"}},
      // A WebSocket message: dropped, the connection ended, the failure logged. A message
      // (at most 256 KiB) cannot hold the values of the count bound.
      {"websocket message",
       [&](Input in) {
         const std::string data =
             in == kDeep ? R"({"x":)" + BoundDeep(63) + "}" : "{" + BoundMembers(4097) + "}";
         return GatewayMessage(R"({"chan":"bound","subj":"hostile","data":)" + data + "}");
       },
       {"ended"}},
      {"GET /api/node props",
       [&](Input) {
         return GetJson(port_, "/api/node?t=" + plain_ + "&props=" + wideProps).dump();
       },
       {R"("code":400)", kManyProps}},
      {"POST /api/node props",
       [&](Input) {
         return Form("POST", "/api/node",
                     {{"t", plain_},
                      {"network", "B:100"},
                      {"serial", kBoundSn1},
                      {"props", wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"/api/node/replace props",
       [&](Input) {
         return Form("POST", "/api/node/replace",
                     {{"t", plain_}, {"old_sn", kBoundSn1}, {"new_sn", "X"}, {"props", wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"/api/nodes props",
       [&](Input) {
         return Form("POST", "/api/nodes",
                     {{"t", plain_},
                      {"props", std::string("serial:") + kBoundSn1 + ",rev:9," + wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"/api/network props",
       [&](Input) {
         return Form("POST", "/api/network",
                     {{"t", plain_}, {"name", "B:100"}, {"props", wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"/api/networks props",
       [&](Input) {
         return Form("POST", "/api/networks", {{"t", plain_}, {"props", "name:B:100," + wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"/api/touch props",
       [&](Input) {
         return Form("POST", "/api/touch", {{"t", admin_}, {"sn", kBoundSn1}, {"props", wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
      {"heartbeat line",
       [&](Input) {
         return Form("POST", "/api/heartbeat",
                     {{"netid", "100"}, {"nodeid", "1"}, {"type", "node"}, {"props", wideProps}})
             .dump();
       },
       {R"("code":400)", kManyProps}},
  };
  for (const Door& door : doors) {
    // Property lists do not nest: their doors take the wide input only.
    const bool lists = door.want.back() == kManyProps;
    const std::vector<Input> inputs = lists ? std::vector{kWide}
                                      : door.name == "websocket message"
                                          ? std::vector{kDeep, kWide}
                                          : std::vector{kDeep, kWide, kMany};
    for (const Input in : inputs) {
      SCOPED_TRACE(door.name + (in == kDeep   ? ", 65 levels"
                                : in == kWide ? ", 4097 members"
                                              : ", 2000001 values"));
      const std::string answer = door.send(in);
      for (const std::string& want : door.want)
        EXPECT_NE(answer.find(want), std::string::npos) << answer.substr(0, 400);
      // The refusal names the bound: in the answer, or in the log for a message.
      const std::string bound = in == kDeep ? kDeepText : in == kWide ? kWideText : kManyText;
      if (door.name == "websocket message") {
        EXPECT_TRUE(Eventually([&] { return Log().find(bound) != std::string::npos; }));
      } else if (!lists && door.name != "oplog") {
        EXPECT_NE(answer.find(bound), std::string::npos) << answer.substr(0, 400);
      }
      ASSERT_TRUE(service_->Alive()) << service_->Err();
      ASSERT_EQ(GetJson(port_, "/api/version")["code"], 200);
    }
  }
  // Nothing hostile reached the listener: the next event it gets is a later one.
  auto sender = Gateway("bound-out");
  sender->Send(support::http::WsTextFrame(R"({"chan":"bound","subj":"after","data":{}})"));
  EXPECT_EQ(NextEvent(*listener)["subj"], "after");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node"), "1");
  EXPECT_EQ(Scalar("SELECT props FROM vantor.node"), "NULL");
}

// A body one byte past the bound of its door is answered 413 by the HTTP layer (the upload by
// its own answer of code 413) and its request has no effect; one at the bound is answered as a
// small body of its kind. The server bounds every body to 32 MiB (the JSON members, a
// multipart form), a form and the operation log's own read are bounded to 10 MiB.
TEST_F(E2eBounds, BodiesPastTheirBoundAre413AtEveryDoor) {
  constexpr std::size_t kServerBound = 32 << 20;
  constexpr std::size_t kFormBound = 10 << 20;
  constexpr char kTooLarge[] = "Request Entity Too Large\n";
  struct Door {
    std::string name;
    std::string target;
    std::string type;
    std::size_t bound;
    std::string small;  // a body the door takes
    std::string fill;   // then a pad the door takes no notice of: fill and pad bytes
    char pad;
    // The service answers at the head, past the bound: only the head is sent, as the service
    // closes the connection on the body unread.
    bool atHead;
    std::string past;  // the answer's body past the bound
  };
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nx\r\n--XyZ--\r\n";
  const std::vector<Door> doors = {
      {"JSON members", "/api/node", "application/json", kServerBound, R"({"t":"x"})", "", ' ', true,
       kTooLarge},
      {"multipart form", "/api/node", "multipart/form-data; boundary=XyZ", kServerBound, multipart,
       "", 'e', true, kTooLarge},
      {"form", "/api/node", "application/x-www-form-urlencoded", kFormBound, "t=x", "&pad=", 'p',
       false, kTooLarge},
      {"oplog", "/api/oplog?t=" + plain_, "", kFormBound, R"([{"action":"login"}])", "", ' ', false,
       kTooLarge},
      {"upload form", "/api/upload?t=" + plain_ + "&name=door", "application/x-www-form-urlencoded",
       kFormBound, "file=abc", "&pad=", 'p', true,
       R"({"mesg":"http: request body too large","code":413})"
       "\n"},
  };
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    const support::http::Response small = Send("POST", door.target, door.type, door.small);
    ASSERT_EQ(small.status, 200) << small.raw.substr(0, 400);
    std::string body = door.small + door.fill;
    body.append(door.bound - body.size(), door.pad);
    const support::http::Response at =
        Send("POST", door.target, door.type, body, std::chrono::seconds(120));
    EXPECT_EQ(at.status, small.status);
    EXPECT_EQ(at.body, small.body) << at.body.substr(0, 400);
    body += door.pad;
    const support::http::Response past =
        Send("POST", door.target, door.type, body, std::chrono::seconds(120),
             door.atHead ? std::optional(body.size()) : std::nullopt);
    EXPECT_EQ(past.status, door.past == kTooLarge ? 413 : 200) << past.raw.substr(0, 400);
    EXPECT_EQ(past.body, door.past);
    ASSERT_TRUE(service_->Alive()) << service_->Err();
  }
  // The operation log kept the submissions within the bound.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog"), "2");
  EXPECT_EQ(GetJson(port_, "/api/version")["code"], 200);
}

// A form body holds at most 10,000 pairs: ten thousand are answered as a small form is, one
// more and 10 MiB of empty pairs are refused, before the token is looked at, as a malformed
// form is.
TEST_F(E2eBounds, FormBodiesHoldAtMostTheirPairBound) {
  const auto post = [&](const std::string& body) {
    return Body("POST", "/api/node", "application/x-www-form-urlencoded", body);
  };
  const auto pairs = [](std::size_t n) {
    std::string body = "t=x";
    for (std::size_t i = 1; i < n; ++i) body += "&a";
    return body;
  };
  std::string empty;
  while (empty.size() + 2 <= (10 << 20)) empty += "a&";
  const platform::Json small = post("t=x");
  EXPECT_EQ(post(pairs(10000)), small);
  for (const std::string& body : {pairs(10001), empty}) {
    const platform::Json refused = post(body);
    EXPECT_EQ(refused["code"], 500) << refused.dump();
    EXPECT_EQ(refused["mesg"], "form of more than 10000 pairs");
    EXPECT_EQ(refused["data"]["func"], "parseArgs");
  }
}

// The inputs that ended the process: a restore package nested 300,000 levels without a token,
// a gateway's message nesting 30,000 arrays and an operation log nesting 30,000.
TEST_F(E2eBounds, DeeplyNestedInputsAreRefused) {
  const platform::Json restore =
      Form("POST", "/api/net/restore",
           {{"t", "x"},
            {"data", R"({"networks":[{"props":)" + BoundDeep(300000) + "}]}"},
            {"owner", "1"}});
  EXPECT_EQ(restore["code"], 400) << restore.dump().substr(0, 400);
  EXPECT_EQ(restore["mesg"], "符合/api/net/xfer导出的格式");
  ASSERT_TRUE(service_->Alive());

  EXPECT_EQ(
      GatewayMessage(R"({"chan":"bound","subj":"deep","data":{"x":)" + BoundDeep(30000) + "}}"),
      "ended");
  ASSERT_TRUE(service_->Alive());
  EXPECT_TRUE(Eventually([&] { return Log().find(kDeepText) != std::string::npos; })) << Log();

  const platform::Json oplog = Body("POST", "/api/oplog?t=" + plain_, "",
                                    R"([{"action":"login","x":)" + BoundDeep(30000) + "}]");
  EXPECT_EQ(oplog["code"], 400);
  EXPECT_EQ(oplog["mesg"], "oplog格式错误");
  ASSERT_TRUE(service_->Alive());
}

// An operation item that the database's JSON check would refuse (it stores 31 levels, the
// item's object counted) is a malformed submission, not a failed store.
TEST_F(E2eBounds, OplogItemsTheDatabaseRefusesAre400) {
  const auto submit = [&](int levels) {
    return Body("POST", "/api/oplog?t=" + plain_, "",
                R"([{"action":"login","x":)" + BoundDeep(levels - 1) + "}]");
  };
  EXPECT_EQ(submit(31)["code"], 200);
  const platform::Json refused = submit(32);
  EXPECT_EQ(refused["code"], 400) << refused.dump();
  EXPECT_EQ(refused["mesg"], "oplog格式错误");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog"), "1");
}

// A submission holds at most 50,000 items, those of other actions counted: one more is
// refused whole, naming the bound; one of the bound is stored whole, four index rows an item,
// each with the row of its own item.
TEST_F(E2eBounds, OplogSubmissionsHoldAtMostTheItemBound) {
  constexpr int kMaxItems = 50000;
  const auto submit = [&](int items) {
    std::string body = R"([{"action":"not-kept"})";
    for (int i = 1; i < items; ++i)
      body += R"(,{"action":"login","device_sn":"S)" + std::to_string(i) + R"("})";
    return Body("POST", "/api/oplog?t=" + plain_, "", body + "]", std::chrono::seconds(300));
  };
  platform::Json refused = submit(kMaxItems + 1);
  EXPECT_EQ(refused["code"], 400) << refused.dump();
  EXPECT_EQ(refused["mesg"], "oplog of more than 50000 items");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog_idx"), "0");

  db_->Exec("DELETE FROM vantor.oplog");
  db_->Exec("DELETE FROM vantor.oplog_idx");
  const platform::Json stored = submit(kMaxItems);
  ASSERT_EQ(stored["code"], 200) << stored.dump();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog"), std::to_string(kMaxItems - 1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog_idx"), std::to_string(4 * (kMaxItems - 1)));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.oplog o JOIN vantor.oplog_idx i ON "
                   "i.oplog_id=o.id AND i.idx=JSON_VALUE(o.props,'$.device_sn')"),
            std::to_string(kMaxItems - 1));
}

// A package as the exporter writes it, of 1,000 networks with 8 nodes each (every defined
// property set) and 2 devices a node, is within the bounds and is imported; a package of more
// records than the bound is refused by the checker, however little text each record takes.
TEST_F(E2eBounds, RestoreTakesARealPackageAndBoundsItsRecords) {
  service_.reset();
  service_ = Start("restore", "net_alloc: [[1000, 2999]]\n");
  WaitServing(*service_);
  // The defined node properties, by type: texts, integers, booleans.
  static constexpr const char* kTexts[] = {
      "ap_ver",  "app_ver",     "ble_mac",    "board_model", "board_sn",  "channels",  "dns",
      "gateway", "ip",          "mask",       "mcu_ver",     "model",     "node_name", "remark",
      "sys_ver", "usb_dtpl_ip", "wan_wf_pwd", "wan_wf_ssid", "wf_hs_pwd", "wf_hs_ssid"};
  static constexpr const char* kInts[] = {"ip_type", "mesh_time",  "power",       "rate_down",
                                          "rate_up", "runtime_id", "traf_down",   "traf_up",
                                          "wan",     "worktime",   "worktime_sum"};
  static constexpr const char* kBools[] = {"lan_td", "online", "usb_dtpl", "wf_hs"};
  platform::Json networks = platform::Json::array();
  platform::Json nodes = platform::Json::array();
  platform::Json devices = platform::Json::array();
  for (int n = 0; n < 1000; ++n) {
    const std::string name = "B:" + std::to_string(5000 + n);
    networks.push_back({{"props", {{"note", "bench"}, {"color", "red"}, {"image", "cover.jpg"}}},
                        {"name", name},
                        {"title", "网络 " + std::to_string(n)},
                        {"country", "中国"},
                        {"province", "浙江省"},
                        {"city", "杭州市"},
                        {"district", "西湖区"},
                        {"owner", 5},
                        {"created", 1700000000000},
                        {"updated", 1700000000000}});
    for (int k = 1; k <= 8; ++k) {
      const std::string serial = "RP-" + std::to_string(1000 + n) + "-" + std::to_string(k);
      platform::Json props = {{"node_type", k == 1 ? "0" : "1"}};
      for (const char* key : kTexts) props[key] = std::string(key) + " " + std::to_string(k);
      for (const char* key : kInts) props[key] = "7";
      for (const char* key : kBools) props[key] = "1";
      nodes.push_back({{"created", 1700000000000},
                       {"device_count", 2},
                       {"network", name},
                       {"node_no", k},
                       {"owner", 5},
                       {"owner_login", "p"},
                       {"owner_name", "普通"},
                       {"parent", k == 1 ? 0 : 1},
                       {"props", props},
                       {"rev", 1700000000000},
                       {"root", 1},
                       {"serial", serial},
                       {"updated", 1700000000000}});
      for (int d = 0; d < 2; ++d) {
        devices.push_back({{"type", d ? "net" : "usb"},
                           {"macaddr", serial + "-" + std::to_string(d)},
                           {"ipaddr", "10.0.0.9"},
                           {"network", name},
                           {"node_no", k},
                           {"extern", 0},
                           {"created", 1700000000000},
                           {"updated", 1700000000000}});
      }
    }
  }
  // More than a form holds (10 MiB), so it comes as a JSON body: the body is one document and
  // the package, read again by its checker, another.
  const std::string body = platform::WriteJson(
      {{"t", admin_},
       {"owner", "42"},
       {"data", {{"networks", networks}, {"nodes", nodes}, {"devices", devices}}}});
  const platform::Json imported =
      Body("POST", "/api/net/restore", "application/json", body, std::chrono::seconds(600));
  ASSERT_EQ(imported["code"], 200) << imported.dump().substr(0, 400);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.network WHERE owner=42"), "1000");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node WHERE serial LIKE 'RP-%'"), "8000");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.device WHERE macaddr LIKE 'RP-%'"), "16000");

  std::string empty = R"({"networks":[{})";
  for (int i = 1; i < 125001; ++i) empty += ",{}";
  const platform::Json refused =
      Form("POST", "/api/net/restore", {{"t", "x"}, {"data", empty + "]}"}, {"owner", "1"}});
  EXPECT_EQ(refused["code"], 400) << refused.dump().substr(0, 400);
  EXPECT_NE(refused.dump().find("package of more than 125000 records"), std::string::npos)
      << refused.dump().substr(0, 400);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.network WHERE owner=1"), "0");
}

// A property set holds at most 256 keys, a value at most 8 KiB, on every way in; the system
// log cuts a long node name to its column rather than lose the entry.
TEST_F(E2eBounds, PropertySetsAndValuesAreBounded) {
  const auto post = [&](const std::string& serial, const std::string& props) {
    return Form("POST", "/api/node",
                {{"t", plain_}, {"network", "B:100"}, {"serial", serial}, {"props", props}});
  };
  platform::Json r = post(kBoundSn2, "node_type:1," + BoundProps(256));
  EXPECT_EQ(r["code"], 400) << r.dump();  // 257 keys
  EXPECT_NE(r.dump().find(kManyProps), std::string::npos) << r.dump();
  r = post(kBoundSn2, "node_type:1,node_name:" + std::string(8193, 'n'));
  EXPECT_EQ(r["code"], 400);
  EXPECT_NE(r.dump().find("value of property 'node_name' longer than 8192 bytes"),
            std::string::npos)
      << r.dump();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.node"), "1");

  // The largest value is taken; its "create" entry keeps the first 64 characters.
  std::string name;
  for (int i = 0; i < 2730; ++i) name += "\xE5\x90\x8D";  // three bytes each: 8190 bytes
  r = post(kBoundSn2, "node_type:1,node_name:" + name + "xy");
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Scalar("SELECT LENGTH(JSON_VALUE(props,'$.node_name')) FROM vantor.node WHERE "
                   "serial='" +
                   std::string(kBoundSn2) + "'"),
            "8192");
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',event,node_name) FROM vantor.syslog"),
            "create|" + name.substr(0, 64 * 3));

  // A stored set takes changes up to the bound, never a key beyond it.
  const auto replace = [&](const std::string& from, const std::string& to,
                           const std::string& props) {
    return Form("POST", "/api/node/replace",
                {{"t", plain_}, {"old_sn", from}, {"new_sn", to}, {"props", props}});
  };
  ASSERT_EQ(replace(kBoundSn1, "R1", BoundProps(250))["code"], 200);
  r = replace("R1", "R2", BoundProps(7, "1", 250));
  EXPECT_EQ(r["code"], 400) << r.dump();
  EXPECT_EQ(r["mesg"], kManyProps);
  ASSERT_EQ(replace("R1", "R2", BoundProps(6, "1", 250) + ",k0:2")["code"], 200);
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',JSON_LENGTH(props),JSON_VALUE(props,'$.k0')) FROM "
                   "vantor.node WHERE serial='R2'"),
            "256|2");
  // A removal makes room for another key.
  ASSERT_EQ(replace("R2", "R3", "k0:,new:1")["code"], 200);
  EXPECT_EQ(Scalar("SELECT JSON_LENGTH(props) FROM vantor.node WHERE serial='R3'"), "256");

  // The same for a network's stored set.
  platform::Json full = platform::Json::object();
  for (int i = 0; i < 256; ++i) full["k" + std::to_string(i)] = "v";
  db_->Exec("UPDATE vantor.network SET props='" + full.dump() + "' WHERE name='B:100'");
  r = Form("POST", "/api/network", {{"t", plain_}, {"name", "B:100"}, {"props", "new:1"}});
  EXPECT_EQ(r["code"], 400) << r.dump();
  EXPECT_EQ(r["mesg"], kManyProps);
  r = Form("POST", "/api/network", {{"t", plain_}, {"name", "B:100"}, {"props", "k0:2"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',JSON_LENGTH(props),JSON_VALUE(props,'$.k0')) FROM "
                   "vantor.network"),
            "256|2");

  // A bulk-edit line's own keys (serial, rev, parent) do not count against its properties'.
  const std::string line = std::string("serial:") + kBoundSn2 + ",rev:7,parent:-1,ip:10.0.0.5,";
  r = Form("POST", "/api/nodes", {{"t", plain_}, {"props", line + BoundProps(255)}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',parent,rev,JSON_VALUE(props,'$.ip')) FROM vantor.node "
                   "WHERE serial='" +
                   std::string(kBoundSn2) + "'"),
            "-1|7|10.0.0.5");
  // 257 properties are one too many, whatever keys of its own the line has room for.
  r = Form("POST", "/api/nodes",
           {{"t", plain_},
            {"props", std::string("serial:") + kBoundSn2 + ",rev:8,ip:1," + BoundProps(256)}});
  EXPECT_EQ(r["code"], 400) << r.dump();
  EXPECT_NE(r.dump().find(kManyProps), std::string::npos) << r.dump();

  // So are a network edit line's own keys (name, title).
  db_->Exec("UPDATE vantor.network SET props='{}' WHERE name='B:100'");
  r = Form("POST", "/api/networks",
           {{"t", plain_}, {"props", "name:B:100,title:T," + BoundProps(256)}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',title,JSON_LENGTH(props)) FROM vantor.network"), "T|256");
  r = Form("POST", "/api/networks",
           {{"t", plain_}, {"props", "name:B:100,title:U,x:1," + BoundProps(256)}});
  EXPECT_EQ(r["code"], 400) << r.dump();
  EXPECT_NE(r.dump().find(kManyProps), std::string::npos) << r.dump();
  EXPECT_EQ(Scalar("SELECT title FROM vantor.network"), "T");
  ASSERT_TRUE(service_->Alive());
}

// The package decoder of files: a nested push file goes to err/ at the pusher's first pass
// (and stays out of the queue), a nested console import fails.
TEST_F(E2eBounds, NestedPackageFilesAreRefused) {
  const std::string pkg = R"({"networks":[)" + BoundDeep(30000) + "]}";
  const std::string nested = R"({"target":"http://127.0.0.1:1","owner":1,"data":)" + pkg + "}";
  const fs::path back = dir_.path() / "back";
  fs::create_directories(back);
  std::ofstream(back / "1.json") << nested;
  service_.reset();
  ::setenv("VANTOR_TEST_PUSH_WAIT_MS", "200", 1);
  service_ = Start("pusher");
  ::unsetenv("VANTOR_TEST_PUSH_WAIT_MS");
  WaitServing(*service_);
  ASSERT_TRUE(Eventually([&] { return fs::exists(back / "err" / "1.json"); })) << service_->Err();
  EXPECT_FALSE(fs::exists(back / "1.json"));
  EXPECT_TRUE(service_->Alive());
  const std::string log = Log();
  EXPECT_NE(log.find("推送数据失败"), std::string::npos) << log;
  EXPECT_NE(log.find(kDeepText), std::string::npos) << log;

  std::ofstream(dir_.path() / "nested.json") << pkg;
  const fs::path typed = dir_.path() / "import.in";
  std::ofstream(typed) << "nested.json\n777\n";
  Child import({"-conf", WriteConfig(address_->password).string(), "-import"}, dir_.path(),
               "import", VANTOR_BINARY, typed);
  EXPECT_EQ(import.Wait(std::chrono::seconds(120)), 1) << import.Err();
  EXPECT_NE(import.Err().find(kDeepText), std::string::npos) << import.Err();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vantor.network"), "1");
}

// A set stored before the bounds existed (300 keys, a name of 9,000 bytes) costs no heartbeat
// and no edit: typed node sets keep only their defined keys, and stored values are not held
// to the bound of incoming ones.
TEST_F(E2eBounds, SetsStoredPastTheBoundsStillTakeHeartbeatsAndEdits) {
  platform::Json stored = {{"node_name", std::string(9000, 'n')}, {"node_type", "1"}};
  for (int i = 0; i < 298; ++i) stored["k" + std::to_string(i)] = "v";
  db_->Exec("UPDATE vantor.node SET props='" + stored.dump() + "' WHERE serial='" + kBoundSn1 +
            "'");
  const auto value = [&](const std::string& key) {
    return Scalar("SELECT JSON_VALUE(props,'$." + key + "') FROM vantor.node");
  };
  ASSERT_EQ(
      Form("POST", "/api/heartbeat",
           {{"netid", "100"}, {"nodeid", "1"}, {"type", "node"}, {"props", "ip:10.0.0.9"}})["code"],
      200);
  ASSERT_TRUE(Eventually([&] { return value("ip") == "10.0.0.9"; })) << value("ip");
  EXPECT_EQ(value("node_name").size(), 9000U);
  EXPECT_EQ(value("k0"), "NULL");  // undefined: a heartbeat writes the defined keys

  db_->Exec("UPDATE vantor.node SET props='" + stored.dump() + "' WHERE serial='" + kBoundSn1 +
            "'");
  const platform::Json edit =
      Form("POST", "/api/nodes",
           {{"t", plain_}, {"props", std::string("serial:") + kBoundSn1 + ",rev:5,ip:10.0.0.8"}});
  ASSERT_EQ(edit["code"], 200) << edit.dump();
  EXPECT_EQ(value("ip"), "10.0.0.8");
  EXPECT_EQ(value("node_name").size(), 9000U);
}

// Sets stored past every bound, as data written before the bounds or by the database's other
// clients: a node set of 5,002 keys with a value of 9,000 bytes, a network set of 5,000 keys.
// Every edit reads them whole: it is applied with every stored key kept (a node set keeps its
// defined keys), or refused with the bound's 400 and the row left as it was.
TEST_F(E2eBounds, SetsStoredPastEveryBoundAreReadWhole) {
  const std::string sn3 = "AP-0003-00003";
  platform::Json stored = {
      {"node_type", "1"}, {"node_name", std::string(9000, 'n')}, {"sys_ver", "1.0"}};
  for (int i = 0; i < 4999; ++i) stored["k" + std::to_string(i)] = "v";
  const auto store = [&] {
    db_->Exec("UPDATE vantor.node SET props='" + stored.dump() + "',rev=1");
  };
  const auto node = [&](const std::string& what) {
    return Scalar("SELECT " + what + " FROM vantor.node");
  };
  const std::string row = "CONCAT_WS('|',serial,rev,updated,MD5(props))";
  // The number of keys, the name's length and the type, then the given columns.
  const auto kept = [](const std::string& more) {
    return "CONCAT_WS('|',JSON_LENGTH(props),LENGTH(JSON_VALUE(props,'$.node_name')),"
           "JSON_VALUE(props,'$.node_type')," +
           more + ")";
  };

  // The typed set of an edit keeps its defined keys; undefined ones leave it as they always do.
  store();
  platform::Json r = Form("POST", "/api/node",
                          {{"t", plain_},
                           {"network", "B:100"},
                           {"serial", kBoundSn1},
                           {"rev", "5"},
                           {"props", "ip:10.0.0.7"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(node(kept("JSON_VALUE(props,'$.ip')")), "4|9000|1|10.0.0.7");
  store();
  r = Form("POST", "/api/nodes",
           {{"t", plain_}, {"props", std::string("serial:") + kBoundSn1 + ",rev:9,ip:10.0.0.8"}});
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(node(kept("JSON_VALUE(props,'$.ip')")), "4|9000|1|10.0.0.8");

  // Replacement and touch keep the plain set: a change of a value lands, a key more is refused.
  store();
  const auto replace = [&](const std::string& from, const std::string& to,
                           const std::string& props) {
    return Form("POST", "/api/node/replace",
                {{"t", plain_}, {"old_sn", from}, {"new_sn", to}, {"props", props}});
  };
  r = replace(kBoundSn1, sn3, "k0:2");
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(node(kept("JSON_VALUE(props,'$.k0'),serial")), "5002|9000|1|2|" + sn3);
  const auto touch = [&](const std::string& props) {
    return Form("POST", "/api/touch", {{"t", admin_}, {"sn", sn3}, {"props", props}});
  };
  r = touch("sys_ver:2.1.0");
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(node(kept("JSON_VALUE(props,'$.sys_ver')")), "5002|9000|1|2.1.0");
  const std::string before = node(row);
  for (platform::Json refused : {replace(sn3, kBoundSn2, "new:1"), touch("app_ver:9")}) {
    EXPECT_EQ(refused["code"], 400) << refused.dump();
    EXPECT_EQ(refused["mesg"], kManyProps);
  }
  EXPECT_EQ(node(row), before);

  // A network's set the same.
  platform::Json net = platform::Json::object();
  for (int i = 0; i < 5000; ++i) net["k" + std::to_string(i)] = "v";
  db_->Exec("UPDATE vantor.network SET props='" + net.dump() + "'");
  const auto edit = [&](const std::string& props) {
    return Form("POST", "/api/network", {{"t", plain_}, {"name", "B:100"}, {"props", props}});
  };
  r = edit("k0:2");
  ASSERT_EQ(r["code"], 200) << r.dump();
  const std::string netRow =
      "SELECT CONCAT_WS('|',JSON_LENGTH(props),JSON_VALUE(props,'$.k0'),"
      "updated) FROM vantor.network";
  const std::string edited = Scalar(netRow);
  EXPECT_TRUE(edited.starts_with("5000|2|")) << edited;
  r = edit("new:1");
  EXPECT_EQ(r["code"], 400) << r.dump();
  EXPECT_EQ(r["mesg"], kManyProps);
  EXPECT_EQ(Scalar(netRow), edited);
  ASSERT_TRUE(service_->Alive());
}

}  // namespace
