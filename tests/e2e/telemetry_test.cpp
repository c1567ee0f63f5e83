// "/api/telemetry" on the wire: who may post, what a report leaves in table telemetry and in
// the raw frame files, the commit queue's back-pressure and a report the database refuses,
// and a failure raised by a report reaching the event service.
#include <yaml-cpp/yaml.h>

#include <future>

#include "harness.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Item(std::uint8_t type, const std::string& value) {
  return std::string(1, static_cast<char>(type)) + std::string(1, static_cast<char>(value.size())) +
         value;
}

// Network 7, connection 5, address 192.168.1.2: 22 records.
const std::string kAp =
    Base64(Item(1, std::string("\x07\0\0\0", 4)) + Item(7, std::string("\x05\0\0\0", 4)) +
           Item(20, "\xC0\xA8\x01\x02"));
// One counter frame and one link frame (type 35): 7 records and one raw mapping.
const std::string kMp =
    Base64(Item(0x11, std::string(10, '\x01')) + Item(0x23, std::string(13, '\x02')));

std::string TelemetryRequest(const std::string& form, const std::string& extra = "") {
  return "POST /api/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\n" +
         extra + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
}

class E2eTelemetry : public E2eDeviceData {
 protected:
  void SetUp() override {
    E2eDeviceData::SetUp();
    if (IsSkipped()) return;
    AddNetwork("B:7", kPlainAccount, "mine");
    AddNetwork("B:8", kAdminAccount, "theirs");
  }

  support::http::Response Post(const std::string& form) {
    return support::http::RoundTrip(port_, TelemetryRequest(form));
  }
  std::int64_t Rows(const std::string& sn) {
    return std::stoll(
        db_->Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn='" + sn + "'").value_or("0"));
  }
  fs::path RawDir(const std::string& sn) { return dir_.path() / "store" / "wbl2c" / sn; }
};

TEST_F(E2eTelemetry, AccessMatrix) {
  struct Case {
    const char* sn;
    std::string token;
    const char* net;  // null: none sent
    int code;
    const char* mesg;
  };
  const std::vector<Case> cases = {
      {"SN-TRUSTED", "", nullptr, 200, ""},
      {"SN-OWNER", plain_, "7", 200, ""},
      {"SN-OTHER", plain_, "8", 403, "您没有操作此网络的权限"},
      {"SN-UNKNOWN", plain_, "9", 404, "网络'B:9'不存在"},
      {"SN-NONET", plain_, nullptr, 404, "网络'B:0'不存在"},
      {"SN-PRIV", admin_, "9", 200, ""},
      {"SN-PRIVNONET", admin_, nullptr, 200, ""},
      {"SN-BADTOKEN", "bogus", "7", 401, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sn);
    std::vector<std::pair<std::string, std::string>> form = {{"sn", c.sn}, {"ap", kAp}};
    if (!c.token.empty()) form.emplace_back("t", c.token);
    if (c.net) form.emplace_back("net", c.net);
    const support::http::Response r = Post(Form(form));
    EXPECT_EQ(r.status, 200);
    const platform::Json reply = platform::ParseJson(r.body);
    EXPECT_EQ(reply["code"], c.code) << r.body;
    if (c.mesg) {
      EXPECT_EQ(reply.value("mesg", ""), c.mesg) << r.body;
    }
    EXPECT_FALSE(reply.contains("data")) << r.body;
  }
  EXPECT_EQ(privilegeChecks_.load(), 6);  // every holder of a valid token, once
  // The committer stores in queue order: once the last accepted report is in, all are.
  ASSERT_TRUE(Eventually([&] { return Rows("SN-PRIVNONET") == 22; }));
  for (const Case& c : cases) EXPECT_EQ(Rows(c.sn), c.code == 200 ? 22 : 0) << c.sn;

  // A caller outside the trusted ranges without a token learns nothing of the endpoint.
  const std::string other = OtherLocalAddress();
  if (other.empty()) GTEST_SKIP() << "no address other than loopback";
  const std::string refused = WithoutDate(RawFrom(
      other, port_,
      TelemetryRequest(Form({{"sn", "SN-STRANGER"}, {"ap", kAp}}), "Connection: close\r\n")));
  EXPECT_EQ(refused,
            "HTTP/1.1 404 Not Found\r\nContent-Language: en\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 10\r\nConnection: close\r\nDate: *\r\n\r\nnot found\n");
  // Nor does one whose forwarded address lies outside them.
  const support::http::Response fwd =
      support::http::RoundTrip(port_, TelemetryRequest(Form({{"sn", "SN-FWD"}, {"ap", kAp}}),
                                                       "X-Forwarded-For: " + other + "\r\n"));
  EXPECT_EQ(fwd.status, 404);
  EXPECT_EQ(fwd.body, "not found\n");
  // Arguments are checked before access: a stranger's malformed report gets the 400.
  const std::string malformed = RawFrom(
      other, port_,
      TelemetryRequest(Form({{"sn", "SN-STRANGER"}, {"ap", "!"}}), "Connection: close\r\n"));
  EXPECT_NE(malformed.find("\"code\": 400"), std::string::npos) << malformed;
  EXPECT_EQ(Rows("SN-STRANGER") + Rows("SN-FWD"), 0);
}

TEST_F(E2eTelemetry, BadArgumentsAndRefusedReports) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int code;
    const char* mesg;  // null: not compared
  };
  const std::vector<Case> cases = {
      {{{"sn", "SN-X"}, {"ap", "!!!!"}}, 400, "value is empty or not valid BASE64 (arg: ap)"},
      {{{"sn", "SN-X"}, {"ap", ""}}, 400, nullptr},
      {{{"sn", "SN-X"}, {"ap", "AQ"}}, 400, "value is empty or not valid BASE64 (arg: ap)"},
      {{{"sn", "SN-X"}, {"ap", kAp}, {"mp", "%%%"}},
       400,
       "value is empty or not valid BASE64 (arg: mp)"},
      {{{"ap", kAp}}, 400, "missing required argument 'sn'"},
      {{{"sn", "SN-X"}}, 400, "missing required argument 'ap'"},
      // An empty one-byte value and a node above 8 refuse the report whole.
      {{{"sn", "SN-X"}, {"ap", Base64(Item(2, ""))}, {"mp", kMp}}, 500, nullptr},
      {{{"sn", "SN-X"}, {"ap", Base64(Item(28, std::string("\x09\0\x01", 3)))}}, 500, nullptr},
  };
  for (const Case& c : cases) {
    const platform::Json reply = platform::ParseJson(Post(Form(c.form)).body);
    EXPECT_EQ(reply["code"], c.code) << reply.dump();
    if (c.mesg) {
      EXPECT_EQ(reply.value("mesg", ""), c.mesg) << reply.dump();
    }
  }
  // A privilege check that cannot be made is the framework's failure reply.
  central_.Route("GET", "/api/privileged", standin::Status(503));
  EXPECT_EQ(
      platform::ParseJson(
          Post(Form({{"sn", "SN-X"}, {"ap", kAp}, {"t", plain_}, {"net", "7"}})).body)["code"],
      500);
  // Line breaks inside the base64 text are skipped.
  const std::string wrapped = kAp.substr(0, 8) + "\r\n" + kAp.substr(8);
  EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", "SN-WRAP"}, {"ap", wrapped}})).body)["code"],
            200);
  ASSERT_TRUE(Eventually([&] { return Rows("SN-WRAP") == 22; }));
  EXPECT_EQ(Rows("SN-X"), 0);
  EXPECT_FALSE(fs::exists(RawDir("SN-X")));
}

// MCU data adds its records and appends its link frames to the node's file of the day; a
// failing frame keeps the counters (as 0) and writes no file.
TEST_F(E2eTelemetry, McuDataAndRawFrameFiles) {
  const std::string users167 =
      Base64(Item(0x23, std::string(13, '\x02')) + Item(0x21, std::string(167, '\x01')));
  for (const auto& [sn, mp] :
       std::vector<std::pair<std::string, std::string>>{{"SN-MCU", kMp},
                                                        {"SN-MCU", kMp},
                                                        {"SN-BADMCU", users167},
                                                        {"..", kMp},
                                                        {std::string("NUL\0X", 5), kMp}}) {
    EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", sn}, {"ap", kAp}, {"mp", mp}})).body)["code"],
              200);
  }
  EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", "SN-APONLY"}, {"ap", kAp}})).body)["code"], 200);
  ASSERT_TRUE(Eventually([&] { return Rows("SN-APONLY") == 22; }));
  // (Two reports in different seconds add level-A rows: count properties.)
  EXPECT_EQ(db_->Scalar("SELECT COUNT(DISTINCT prop) FROM vantor.telemetry WHERE sn='SN-MCU'"),
            "29");
  EXPECT_EQ(Rows("SN-BADMCU"), 29);
  EXPECT_EQ(db_->Scalar("SELECT CONCAT(val_n, '|', session) FROM vantor.telemetry WHERE "
                        "sn='SN-MCU' AND prop='heap_min'"),
            "257|power:0");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn='SN-BADMCU' AND "
                        "src='mcu' AND val_n=0"),
            "7");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(RawDir("SN-MCU"))) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".log");
  EXPECT_EQ(files[0].stem().string().size(), 8u);
  // Two reports, one mapping each, read back as one sequence.
  const YAML::Node seq = YAML::LoadFile(files[0].string());
  ASSERT_TRUE(seq.IsSequence());
  ASSERT_EQ(seq.size(), 2u);
  for (const YAML::Node& m : seq) {
    EXPECT_EQ(m["type"].as<int>(), 35);
    EXPECT_EQ(m["data"]["net_id"].as<std::uint32_t>(), 0x02020202u);
    EXPECT_EQ(m["time"].Tag(), "!");  // quoted: a string, never an integer
    EXPECT_EQ(m["time"].as<std::string>().rfind(files[0].stem().string() + "_", 0), 0u);
  }
  // No file for a failing frame, for a report without MCU data, and for a serial that is no
  // plain file name ("..", or one holding NUL, which would cut the path short).
  std::vector<std::string> serials;
  for (const auto& e : fs::directory_iterator(RawDir("")))
    serials.push_back(e.path().filename().string());
  EXPECT_EQ(serials, std::vector<std::string>{"SN-MCU"});
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_.path() / "store"), {}),
            std::vector<fs::path>{dir_.path() / "store" / "wbl2c"});
}

// While the committer waits for the database on one report, eight more fill the queue and
// are answered; the next request waits for room before it gets its answer.
TEST_F(E2eTelemetry, RequestWaitsOnAFullQueue) {
  support::Connection locker(*address_);
  locker.Exec("BEGIN");
  locker.Exec(
      "INSERT INTO vantor.telemetry (sn, at, src, prop, val_s, val_n, scale, level, session) "
      "VALUES ('SN-HOLD', 0, 'ap', 'net_id', '', 0, 0, 'F', '')");
  EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", "SN-HOLD"}, {"ap", kAp}})).body)["code"], 200);
  // The service's sessions run as the test's user, so their statements are visible.
  const auto held = [&] {
    return db_->Scalar(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='vantor' AND "
               "INFO LIKE 'INSERT INTO telemetry%'") == "1";
  };
  ASSERT_TRUE(Eventually(held));
  for (int i = 1; i <= 8; ++i) {
    const std::string sn = "SN-Q" + std::to_string(i);
    EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", sn}, {"ap", kAp}})).body)["code"], 200) << sn;
  }
  auto waiting = std::async(std::launch::async, [&] {
    support::http::RawClient client(port_, kStartDeadline);
    client.Send(TelemetryRequest(Form({{"sn", "SN-Q9"}, {"ap", kAp}})));
    return client.ReadResponse();
  });
  // (Waiting for something not to happen needs a bound; a second is plenty on loopback.)
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout);
  locker.Exec("ROLLBACK");
  const support::http::Response last = waiting.get();
  EXPECT_EQ(platform::ParseJson(last.body)["code"], 200) << last.raw;
  ASSERT_TRUE(Eventually([&] { return Rows("SN-Q9") == 22; }));
  EXPECT_EQ(Rows("SN-HOLD"), 22);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(Rows("SN-Q" + std::to_string(i)), 22) << i;
}

// The reply precedes storage: a report with a record the database refuses (a serial over
// 128 characters) is answered 200, then rolled back whole; the next report is stored.
TEST_F(E2eTelemetry, RefusedRecordRollsTheReportBack) {
  const std::string longSn(129, 'L');
  EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", longSn}, {"ap", kAp}})).body)["code"], 200);
  EXPECT_EQ(platform::ParseJson(Post(Form({{"sn", "SN-NEXT"}, {"ap", kAp}})).body)["code"], 200);
  ASSERT_TRUE(Eventually([&] { return Rows("SN-NEXT") == 22; }));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM vantor.telemetry WHERE sn LIKE 'LLL%'"), "0");
  const std::string log = ReadFile(dir_.path() / "logs" / "log");
  EXPECT_NE(log.find("Data too long for column 'sn'"), std::string::npos) << log;
}

// The event service refuses the reporter's probe until the test lets it in: a failure raised
// in an action (here a trusted gateway's report that the decoder refuses) meanwhile takes the
// default road (standard error); once a probe is answered, failures arrive at the event
// service as events.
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
  // A report whose one-byte item (type 2) is empty raises out of the action.
  const std::string fault =
      TelemetryRequest(Form({{"sn", "SN-FAULT"}, {"ap", Base64(Item(2, ""))}}));
  const std::string title = "AP item 2: empty value";

  ::setenv("VANTOR_TEST_BEACON_RETRY_MS", "100", 1);
  auto service = Start("fault");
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

// With an event service that is slow to answer, a burst of failures fills the reporter's
// senders and backlog; later events are dropped and logged, and the service goes on serving.
TEST_F(E2eService, FailureBurstAgainstASlowEventServiceIsDroppedAndLogged) {
  std::atomic<int> probes{0};
  central_.Route("POST", "/api/event", [&](const standin::Recorded& r) {
    if (!r.body.empty()) return standin::Slow(standin::Status(200), 2s);
    ++probes;
    return standin::Status(200);
  });
  const std::string fault =
      TelemetryRequest(Form({{"sn", "SN-FAULT"}, {"ap", Base64(Item(2, ""))}}));
  auto service = Start("burst");
  WaitServing(*service);
  ASSERT_TRUE(Eventually([&] { return probes >= 1; }));
  const fs::path log = dir_.path() / "logs" / "log";
  ASSERT_TRUE(Eventually([&] {
    support::http::RoundTrip(port_, fault);
    return ReadFile(log).find(
               "BeaconReporter: event dropped, every sender busy: AP item 2: "
               "empty value") != std::string::npos;
  })) << ReadFile(log);
  EXPECT_EQ(Get(port_, "/api/version").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(service->Alive());
}

}  // namespace
