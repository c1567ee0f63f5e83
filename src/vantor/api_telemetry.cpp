/*
 * Turns a posted telemetry report into database records in two stages. apiTelemetry checks access,
 * decodes the AP data and the optional MCU data, saves the raw frames and sends the records to a
 * bounded queue. A Committer task takes them out and stores each entry in a transaction of its
 * own, so a 200 reply means that the report was queued, not that it was stored. Beside this, a
 * periodic janitor deletes old files from the folder that the requests write to.
 */
#include "vantor/api_telemetry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "base/text/base64.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "nimbus/l10n.h"
#include "nimbus/role.h"
#include "osprey/log.h"
#include "platform/http/request.h"
#include "platform/http/util.h"
#include "shared/caches.h"
#include "shared/trusted.h"
#include "telemetry/aprop.h"
#include "telemetry/mprop.h"
#include "tiller/api/api.h"
#include "tiller/handler/handler.h"
#include "tiller/param/param.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"

namespace vantor::api_telemetry {
namespace {

namespace fs = std::filesystem;
using tiller::arg::Get;

// Used twice by NewRawLogJanitor: as the delay before the first pass and as the interval between
// passes.
constexpr std::chrono::seconds kJanitorPeriod{60};
constexpr std::chrono::hours kRawLogLife{168};
constexpr char kNotBase64[] = "value is empty or not valid BASE64";

const osprey::Debugger& Dbg() {
  static const osprey::Debugger dbg = osprey::NewDebugger(osprey::WithBaseName("telemetry.log"));
  return dbg;
}

// The process's commit queue, read by its one committer.
Queue& CommitQueue() {
  // A function-local static, so its construction is thread-safe whether a request or NewCommitter
  // gets here first.
  static Queue queue(kQueueEntries);
  return queue;
}

// Relies on CheckBase64 having replaced the argument's text by Bytes before the handler runs. Null
// for an argument that was not given, which is normal for "mp".
const Bytes* BytesOf(const tiller::arg::Args& bag, std::string_view name) {
  const tiller::param::Value* v = bag.Value(name);
  return v ? v->As<Bytes>() : nullptr;
}

osprey::Bytes LogBytes(const std::string& data) { return osprey::Bytes(data.begin(), data.end()); }

// Access by token: the holder is privileged, or owns the network named by "net". Returns the
// refusal, or nullopt to go on.
std::optional<tiller::Reply> CheckHolder(const std::string& token, const tiller::arg::Args& bag,
                                         const nimbus::Localizer& loc) {
  const tilleraux::Checked checked = tilleraux::CheckToken(token);
  if (checked.Code != 200) return checked.AsReply();
  // Privileged holders are let through before "net" is looked at, so they need not name a network.
  if (atrium::isPrivileged(checked.Info->Tok)) return std::nullopt;
  // The owner cache is keyed by network name, so the number is turned into one first: net 42
  // becomes "B:42".
  const std::string name = platform::Sprintf("B:%d", Get<std::int64_t>(bag, "net"));
  const std::optional<std::uint64_t> owner = shared::netOwnerCache().Get(name);
  if (!owner) return tiller::TextReply(404, loc("invalid_net", name));
  // Owners are compared as plain account numbers. With the other bits of Uid left in, the rightful
  // owner could be refused.
  const std::uint64_t account = checked.Info->Uid & nimbus::kAccountBits;
  if (*owner != account) {
    Dbg()("权限校验失败: network={{n}};token={{t}};owner={{o}}", "n", name, "t", account, "o",
          *owner);
    return tiller::TextReply(403, loc("no_net_auth"));
  }
  return std::nullopt;
}

tiller::ActionResult apiTelemetry(tiller::arg::Args& bag, platform::http::ResponseWriter& w,
                                  platform::http::Request& r) {
  const nimbus::Localizer loc = nimbus::L10N(r);
  const std::string sn = Get<std::string>(bag, "sn");
  const std::string token = Get<std::string>(bag, "t");
  // A token that was sent decides alone: a bad one is refused even from a trusted address. The
  // address counts only when there is no token.
  if (!token.empty()) {
    if (std::optional<tiller::Reply> refused = CheckHolder(token, bag, loc)) return *refused;
  } else if (!shared::TrustedRange()->IsTrustedRequest(r, true)) {
    if (osprey::DebugMode()) {
      Dbg()("KESTREL权限校验失败: serial={{sn}};from={{f}};allow={{r}}", "sn", sn, "f",
            r.remote_addr, "r", shared::TrustedText());
    }
    // A gateway-only endpoint stays invisible to strangers: no envelope.
    platform::http::Error(w, "not found", 404);
    return tiller::Done{};
  }

  // Read once, so that the AP records, the MCU records and the raw file all carry the same time.
  const std::int64_t t = platform::SystemClock().NowS();
  const Bytes* ap = BytesOf(bag, "ap");
  gavel::Assert(ap != nullptr, "ap is required");
  if (osprey::DebugMode()) {
    Dbg()("received {{l}} bytes of AP data", "l", ap->data.size(), "ap", LogBytes(ap->data), "sn",
          sn);
  }
  telemetry::aprop a;
  a.Parse(telemetry::AsBytes(ap->data));
  // The sessions come from the AP data and are used by both exports, so the AP data has to be
  // parsed before the MCU data can be exported.
  const telemetry::SessionMap sessions = a.Sessions(t);
  telemetry::Recs recs = a.Export(sn, t, sessions);

  if (const Bytes* mp = BytesOf(bag, "mp")) {
    if (osprey::DebugMode()) {
      Dbg()("received {{l}} bytes of MCU data", "l", mp->data.size(), "mcu", LogBytes(mp->data),
            "sn", sn, "at", t);
    }
    telemetry::mprop m = telemetry::ParseMP(telemetry::AsBytes(mp->data));
    telemetry::Recs mcu = m.Export(sn, t, sessions);
    // Joined into one entry, so the AP and MCU records of a report are stored or rolled back
    // together.
    recs.insert(recs.end(), std::make_move_iterator(mcu.begin()),
                std::make_move_iterator(mcu.end()));
    // A serial that is no plain file name (empty, ".", "..", "/" or NUL in it) writes no file.
    if (const std::optional<fs::path> path = telemetry::RawPath(RawLogDir(), sn, t)) {
      m.SaveRaw(*path, t);
    }
  }

  // Sent only after both parts are decoded and the raw frames are saved: whatever is raised on the
  // way leaves the queue untouched.
  CommitQueue().Send(std::move(recs));
  return tiller::Reply(200);
}

}  // namespace

fs::path RawLogDir() { return fs::path(cfg::Get().upload_cfg.Store) / telemetry::kRawFolder; }

platform::Json Bytes::ToJson() const { return platform::text::EncodeBase64Std(data); }

tiller::param::CheckResult CheckBase64(const std::string& text) {
  std::optional<std::string> bytes = platform::text::DecodeBase64Std(text, nullptr);
  // Valid base64 of no bytes is refused along with bad text, so a handler that finds Bytes can
  // count on at least one byte.
  if (!bytes || bytes->empty()) return tiller::param::CheckResult::Reject(kNotBase64, {});
  return tiller::param::CheckResult::Replace(Bytes{std::move(*bytes)});
}

gavel::Error StoreEntry(tabula::DB& db, const telemetry::Recs& recs) {
  return gavel::Catch([&] {
    // Commit returns its error, and Assert raises it so that Begin rolls back. The surrounding
    // Catch then turns the exception into the returned error again.
    tabula::Begin(db, [&](tabula::Tx& tx) { gavel::Assert(telemetry::Commit(tx, recs)); });
  });
}

Committer::Committer(Queue& queue, Pool db)
    : worker_("tele-commit", [&queue, db = std::move(db)](std::stop_token st) {
        // Receive gives none once a stop is requested, which ends the loop. The queue is held by
        // reference, the pool function by value.
        while (std::optional<telemetry::Recs> entry = queue.Receive(st)) {
          // Neither a refused record nor an unreachable database ends the task.
          (void)gavel::Catch([&] { (void)StoreEntry(db(), *entry); });
        }
      }) {}

std::unique_ptr<Committer> NewCommitter() {
  return std::make_unique<Committer>(CommitQueue(), database::MainDb);
}

void cleanRawLogs(const fs::path& dir, platform::Clock::TimePoint now) {
  std::error_code ec;
  // The error_code form allows a missing folder, normal before the first raw file is written, to
  // be told apart from a real failure.
  fs::directory_iterator serials(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw fs::filesystem_error("list raw logs", dir, ec);
  for (const fs::directory_entry& serial : serials) {
    if (!serial.is_directory()) continue;
    // This listing raises by itself, so a sub-directory that cannot be read ends the pass for
    // those after it as well.
    for (const fs::directory_entry& entry : fs::directory_iterator(serial.path())) {
      // File times may count from another epoch than system time, so they are converted before the
      // subtraction.
      const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(entry.path()));
      // An entry aged exactly 168 hours stays; it goes at the first pass after that.
      if (now - modified <= kRawLogLife) continue;
      std::error_code ignored;
      // The error_code form keeps one failed removal from ending the pass. The entry is tried
      // again next time.
      fs::remove(entry.path(), ignored);
    }
  }
}

std::unique_ptr<platform::PeriodicTask> NewRawLogJanitor(std::function<fs::path()> dir,
                                                         const platform::Clock& clock) {
  return std::make_unique<platform::PeriodicTask>(
      "rawlog-janitor", kJanitorPeriod, platform::PeriodicTask::Every{kJanitorPeriod},
      [dir = std::move(dir), where = std::optional<fs::path>(), &clock]() mutable {
        if (!where) where = dir();
        cleanRawLogs(*where, clock.Now());
      });
}

std::unique_ptr<platform::PeriodicTask> NewRawLogJanitor() { return NewRawLogJanitor(RawLogDir); }

void declare(const std::vector<platform::http::Mux*>& muxes) {
  namespace param = tiller::param;
  // A factory, so that "ap" and "mp" each get a checker object of their own.
  const auto base64 = [] { return param::NewChecker<std::string>(CheckBase64); };
  // "t" and "net" are optional and ValidateToken is absent because gateways send no token;
  // apiTelemetry decides itself which kind of access applies.
  tiller::Register(
      tiller::api::New("/api/telemetry")
          ->WithHandlers(
              tiller::handler::New("POST")
                  ->WithParams(
                      param::New<std::string>("t")->WithHelp("访问令牌"),
                      param::New<std::int64_t>("net")->WithHelp("网络ID"),
                      param::New<std::string>("sn")->IsRequired()->WithHelp("设备系列号"),
                      param::New<std::string>("ap")->IsRequired()->WithCheckers(base64())->WithHelp(
                          "AP监控数据（TLV格式，BASE64）"),
                      param::New<std::string>("mp")->WithCheckers(base64())->WithHelp(
                          "MCU监控数据（TLV格式，BASE64）"))
                  ->WithActions(apiTelemetry)
                  ->WithHelp("遥测数据收集")),
      muxes);
}

}  // namespace vantor::api_telemetry
