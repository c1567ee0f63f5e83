#include "vantor/api_ws.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "base/text/ascii.h"
#include "gavel/gavel.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "nimbus/util.h"
#include "osprey/log.h"
#include "platform/ws/quota.h"
#include "platform/ws/session.h"
#include "shared/caches.h"
#include "shared/networks.h"
#include "shared/trusted.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_ws {
namespace {

using platform::Json;

constexpr std::string_view kGateway = "kestrel";
constexpr std::size_t kSummaryCut = 16;
// Sessions one account's token may hold at once: far more than a user's devices and tabs
// open, far fewer than the service's descriptors leave for sessions.
constexpr std::size_t kSessionsPerAccount = 64;

const osprey::Debugger& Dbg() {
  static const osprey::Debugger dbg = osprey::NewDebugger(osprey::WithBaseName("websocket.log"));
  return dbg;
}

bool IsChannelChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '/' || c == ',' || c == '-';
}

tiller::param::CheckResult CheckChannel(const std::string& chan) {
  bool ok = !chan.empty() && chan.size() <= 32;
  for (const unsigned char c : chan) ok = ok && IsChannelChar(c);
  if (ok) return tiller::param::CheckResult::Accept();
  return tiller::param::CheckResult::Reject("侦听通道chans的格式不正确", {});
}

// A gateway names itself first in its User-Agent, before any "/".
bool IsGatewayAgent(std::string_view agent) {
  return platform::text::AsciiLower(nimbus::TrimSpace(agent.substr(0, agent.find('/')))) ==
         kGateway;
}

// "C:" and a decimal number other than account: another user's owner channel.
bool IsForeignOwnerChannel(std::string_view chan, std::uint64_t account) {
  if (!chan.starts_with("C:")) return false;
  std::string_view digits = chan.substr(2);
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits != std::to_string(account);
}

// A data value as the text of "%v": a text as it is, anything else as JSON.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return platform::WriteJson(v);
}

osprey::Value AttrValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return osprey::Value(v.get<std::string>());
    case Json::value_t::boolean:
      return osprey::Value(v.get<bool>());
    case Json::value_t::number_integer:
      return osprey::Value(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return osprey::Value(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return osprey::Value(v.get<double>());
    default:
      return osprey::Value(v);
  }
}

// One record of the gateway log the event names.
void WriteGatewayLog(const nimbus::Event& event) {
  std::string_view net = event.Net;
  if (net.size() >= 2 && net.starts_with("B:")) net.remove_prefix(2);
  std::string base = "kestrel/" + std::string(net.empty() ? "log" : net);
  std::vector<osprey::Value> pairs;
  if (event.Data.is_object()) {
    for (const auto& [key, value] : event.Data.items()) {
      if (key == "basename") {
        base = "kestrel/" + ValueText(value);
        continue;
      }
      pairs.emplace_back(key);
      pairs.push_back(AttrValue(value));
    }
  }
  const std::string file = GatewayLogName(base);
  if (file.empty()) return;  // outside the gateway folder: nothing is written
  pairs.emplace_back("basename");
  pairs.emplace_back(file);
  osprey::LogPairs(event.Subj, pairs);
}

[[noreturn]] void RaiseMismatch(const Json& v, std::string_view field) {
  gavel::Raise("json: cannot unmarshal " + std::string(v.type_name()) + " into " +
               std::string(field));
}

// The event a client sent; raises on anything that is not an Event object.
nimbus::Event DecodeClientEvent(std::string_view text) {
  Json in;
  try {
    in = platform::ParseJson(text);
  } catch (const std::exception& e) {
    gavel::Raise(std::string(e.what()));
  }
  if (!in.is_object()) RaiseMismatch(in, "Event");
  nimbus::Event event;
  for (const auto& [key, value] : in.items()) {
    if (key == "data") {
      if (!value.is_null() && !value.is_object()) RaiseMismatch(value, "Event.data");
      event.Data = value;
    } else if (key == "chan" || key == "subj" || key == "net") {
      if (!value.is_null() && !value.is_string()) RaiseMismatch(value, "Event." + key);
      std::string text = value.is_string() ? value.get<std::string>() : std::string();
      (key == "chan" ? event.Chan : key == "subj" ? event.Subj : event.Net) = std::move(text);
    } else if (key == "time") {
      if (!value.is_null() && !value.is_number_integer()) RaiseMismatch(value, "Event.time");
      if (value.is_number_integer()) event.Time = value.get<std::int64_t>();
    }
  }
  return event;
}

// One client connection as the relay sees it; lives in the relay's table until the sweep
// drops it, and in the session's handlers while it reads.
class wsSession final : public nimbus::Connection {
 public:
  wsSession(std::shared_ptr<platform::ws::Session> session, std::uint64_t account, bool privileged)
      : session_(std::move(session)), account_(account), privileged_(privileged) {}

  std::string RemoteAddr() const override { return session_->RemoteAddr(); }
  bool Write(nimbus::Frame frame) override { return session_->Write(std::move(frame)); }
  void Close() override { session_->Close(); }

  // False ends the connection (the failure is logged).
  bool OnText(std::string_view text) {
    return !gavel::Catch([&] { Handle(text); });
  }

  // The read failed: the end of the connection, logged as every caught failure.
  void OnEnd(const std::string& why) {
    gavel::Catch([&] { gavel::Raise(why); });
  }

 private:
  void Handle(std::string_view text) {
    nimbus::Event event = DecodeClientEvent(text);
    const std::string& from = session_->RemoteAddr();
    if (account_ != 0 && !privileged_) {
      const std::optional<std::uint64_t> owner = shared::netOwnerCache().Get(event.Net);
      if (!owner || *owner != account_) {
        Dbg()("/api/ws: 抛弃, '{{u}}'不是'{{n}}'的属主", "u", account_, "n", event.Net);
        return;
      }
    }
    if (event.Chan.empty()) {
      if (osprey::DebugMode()) {
        Dbg()("丢弃chan为空的信息，from={{f}}", "f", from, "event",
              platform::WriteJson(Json{{"data", event.Data},
                                       {"chan", event.Chan},
                                       {"subj", event.Subj},
                                       {"net", event.Net},
                                       {"time", event.Time}},
                                  {4, true, false}));
      }
      return;
    }
    Dbg()("发布信息到{{c}}: subj={{s}}, net={{n}}, from={{f}}", "c", event.Chan, "s", event.Subj,
          "n", event.Net, "f", from);
    shared::eventDispatcher().Publish(this, std::move(event));
  }

  const std::shared_ptr<platform::ws::Session> session_;
  const std::uint64_t account_;
  const bool privileged_;
};

platform::ws::Quota& AccountSessions() {
  static platform::ws::Quota quota(kSessionsPerAccount);
  return quota;
}

// Answers an upgrade past a bound on sessions, before the handshake: HTTP 503 itself, not an
// envelope, so that a client's WebSocket layer sees a service that is full. A crowd that is
// refused is logged one line a second at most, which counts the refusals left unlogged.
tiller::ActionResult RefuseSession(platform::http::ResponseWriter& w,
                                   const platform::http::Request& r, std::uint64_t account,
                                   std::string_view why) {
  static std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min() / 2};
  static std::atomic<std::uint64_t> unlogged{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_ms.load();
  if (now - last >= 1000 && last_ms.compare_exchange_strong(last, now)) {
    osprey::Log("/api/ws: refused {{from}}: {{why}}", "from", r.remote_addr, "why", why, "account",
                account, "unlogged", unlogged.exchange(0));
  } else {
    unlogged.fetch_add(1);
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(503);
  w.Write(why);
  return tiller::Done{};
}

tiller::ActionResult apiWebSocket(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                  platform::http::Request& r) {
  std::uint64_t account = 0;
  bool privileged = false;
  const bool gateway = IsGatewayAgent(r.header.Get("User-Agent")) &&
                       shared::TrustedRange()->IsTrustedRequest(r, true);
  if (!gateway) {
    const std::string token = tiller::arg::Get<std::string>(bag, "t");
    const tilleraux::Checked checked = tilleraux::CheckToken(token);
    if (checked.Code != 200) return checked.AsReply();
    account = checked.Info->Uid & nimbus::kAccountBits;
    privileged = atrium::isPrivileged(token);
  }

  // The checker has let through only non-empty texts without blanks.
  const std::vector<std::string> given = tiller::arg::Gets<std::string>(bag, "chan");
  std::set<std::string> channels(given.begin(), given.end());
  if (account != 0) channels.insert("C:" + std::to_string(account));
  if (!gateway && !privileged) {
    for (const std::string& chan : channels) {
      if (chan == kGateway || IsForeignOwnerChannel(chan, account)) {
        return tiller::TextReply(403, nimbus::L10N(r)("no_api_auth"));
      }
    }
  }
  if (channels.empty()) {
    tiller::Reply missing(400);
    missing.WithHelp("缺少侦听通道'chan'");
    return missing;
  }

  // The places, once nothing else can refuse; the session holds them until it is closed. A
  // gateway admitted by its address is bounded by the total only.
  std::vector<platform::ws::Hold> holds;
  if (!gateway) {
    holds.push_back(AccountSessions().Take(account));
    if (!holds.back())
      return RefuseSession(w, r, account, "too many WebSocket sessions for this account");
  }
  holds.push_back(w.ReserveHandOver());
  if (!holds.back()) return RefuseSession(w, r, account, "too many WebSocket sessions");

  // A peer whose writes made no progress over two sweeps of the relay cannot take its pings.
  platform::ws::Options options;
  options.stall = 2 * shared::eventDispatcher().PingInterval();
  // Listed before the 101 goes out: a peer may rely on every event published once it has
  // the answer (one that lists the channels, another connection that answers it at once).
  std::shared_ptr<wsSession> conn;
  const std::shared_ptr<platform::ws::Session> ws = platform::ws::Accept(
      w.Hijack(), r.remote_addr, options,
      [&](const std::shared_ptr<platform::ws::Session>& session) {
        conn = std::make_shared<wsSession>(session, account, privileged);
        shared::eventDispatcher().Subscribe(conn, {channels.begin(), channels.end()});
      },
      std::move(holds));
  ws->Start([conn](platform::ws::Session&, std::string_view text) { return conn->OnText(text); },
            [conn](platform::ws::Session&, const std::string& why) { conn->OnEnd(why); });
  return tiller::Done{};
}

tiller::ActionResult apiWSChans(tiller::arg::Args&, platform::http::ResponseWriter&,
                                platform::http::Request&) {
  Json data = Json::object();
  for (const auto& [chan, addrs] : shared::eventDispatcher().Channels()) data[chan] = addrs;
  return tiller::Reply(200).WithData(std::move(data));
}

}  // namespace

std::string summarizeEventData(const Json& data) {
  if (!data.is_object()) return {};
  std::string out;
  for (const auto& [key, value] : data.items()) {
    if (!out.empty()) out += "; ";
    out += key;
    out += ':';
    if (key == "authkey" || key.ends_with("_pwd")) {
      out += "***";
      continue;
    }
    std::string json = platform::WriteJson(value);
    if (json.size() > kSummaryCut) {
      json.resize(kSummaryCut);
      json += "...";
    }
    out += json;
  }
  return out;
}

std::string GatewayLogName(const std::string& base) {
  if (base.find('\0') != std::string::npos) return {};
  const std::filesystem::path clean = std::filesystem::path(base).lexically_normal();
  if (!clean.has_filename()) return {};
  // A normal path keeps ".." only at its start, so a first element of the gateway's folder
  // and one more stay inside it.
  const auto it = clean.begin();
  if (it == clean.end() || *it != kGateway || std::next(it) == clean.end()) return {};
  return clean.string();
}

bool dispatchFilter(nimbus::Event& event) {
  if (event.Chan == "LOG") {
    WriteGatewayLog(event);
    return false;
  }
  if (event.Chan == "vantor") {
    const std::optional<std::uint64_t> owner = shared::netOwnerCache().Get(event.Net);
    if (!owner) {
      // Nowhere to readdress it: dropped, the publisher's connection stays.
      Dbg()("dispatch: vantor: 无法找到'{{n}}'的属主", "n", event.Net);
      return false;
    }
    event.Chan = "C:" + std::to_string(*owner);
    if (osprey::DebugMode()) {
      Dbg()("dispatch: vantor: 转发'{{n}}'的消息到'{{c}}'", "n", event.Net, "c", event.Chan, "data",
            summarizeEventData(event.Data));
    }
  }
  if (osprey::DebugMode()) {
    Dbg()("dispatch: chan={{c}}, net={{n}}, subj={{s}}", "c", event.Chan, "n", event.Net, "s",
          event.Subj, "data", summarizeEventData(event.Data));
  }
  return true;
}

void declare(const std::vector<platform::http::Mux*>& muxes) {
  using tiller::param::New;
  shared::eventDispatcher().SetFilter(dispatchFilter);
  tiller::Register(
      tiller::api::New("/api/ws")->WithHandlers(
          tiller::handler::GET()
              ->WithParams(New<std::string>("t")->WithHelp("访问令牌"),
                           New<std::string>("chan")
                               ->WithCheckers(tiller::param::NewChecker<std::string>(CheckChannel)
                                                  ->WithHelp("由字母、数字和_.:/-构成，长度1~32"))
                               ->WithHelp("侦听通道"))
              ->WithActions(apiWebSocket)
              ->WithHelp("建立WebSocket信道")),
      muxes);
  tiller::Register(tiller::api::New("/api/ws/chans")
                       ->WithHandlers(tiller::handler::GET()
                                          ->WithAccessControl(shared::TrustedRange(), true)
                                          ->WithActions(apiWSChans)
                                          ->WithHelp("查看活跃WebSocket信道")),
                   muxes);
}

}  // namespace vantor::api_ws
