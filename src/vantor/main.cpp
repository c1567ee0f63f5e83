// The entry point of `vantor`: program initialisation, the command line, the start order up
// to the schema, the store initialisation and mode choice, the service start and the HTTP
// server loop, which never returns.
//
// Everything here runs on the process's main thread. From the arming of the start-up
// failure slot on, a failure raised by a later step and not caught deeper down ends the
// process with status 1 after it was logged with its call stack.
//
// Background work: every task of the process is started here, on the one task list that
// main owns, at its step of the start order (no declaration and no store starts a thread of
// its own). A package hands out its tasks built stopped; `tasks.Start(...)` starts one and
// keeps it (or, for a task that a process-wide store owns, starts it and stops it with the
// list). The service never stops them; when main returns (a console mode, a failed start)
// the list stops them, last-started first. Threads that are not tasks of the list: the HTTP
// server's ("http-..."), the log handler's housekeeping ("log-housekeep"), the database
// pool's cleaner ("db-pool-clean") and the event reporter's senders ("beacon-send", once it
// is installed).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atrium/masterkey.h"
#include "base/json/json.h"
#include "cfg/cfg.h"
#include "database/database.h"
#include "ferry/store.h"
#include "gavel/gavel.h"
#include "gavel/symbols.h"
#include "hub/hub.h"
#include "hub/netstat.h"
#include "nimbus/apilog/api_log.h"
#include "nimbus/l10n.h"
#include "nimbus/oplog.h"
#include "nimbus/role.h"
#include "nimbus/version.h"
#include "osprey/log.h"
#include "osprey/rotated.h"
#include "osprey/writer.h"
#include "platform/cache/sweep.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/task/periodic.h"
#include "platform/task/task_list.h"
#include "platform/task/worker.h"
#include "schema/janitor.h"
#include "schema/store.h"
#include "shared/networks.h"
#include "shared/trusted.h"
#include "stats/stats.h"
#include "tabula/tabula.h"
#include "telemetry/janitor.h"
#include "tiller/api/api.h"
#include "tiller/cors/cors.h"
#include "tiller/lang.h"
#include "tiller/netrange.h"
#include "tiller/reply.h"
#include "tiller/tiller.h"
#include "tilleraux/token.h"
#include "token/token.h"
#include "vantor/api_netcfg.h"
#include "vantor/api_telemetry.h"
#include "vantor/apis.h"
#include "vantor/beacon_installer.h"
#include "vantor/console.h"
#include "vantor/device.h"
#include "vantor/heartbeat.h"
#include "vantor/lang.h"
#include "vantor/node_backup.h"
#include "vantor/push.h"
#include "vantor/upload.h"
#include "vantor/version.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kServerRestartPause{9};
constexpr std::chrono::seconds kServerTimeout{60};
// The default sampling rate of API-call records.
constexpr double kApiLogRate = 0.01;
// Blocks from this size on are mapped and given back as they are freed.
constexpr int kMapThreshold = 256 * 1024;

// ---------------------------------------------------------------------------------------
// Command line: Go-style flags (one or two leading dashes; a text flag's value after "=" or
// as the next argument; parsing stops at the first argument that is not a flag or at "--").

struct Flags {
  std::string conf;
  bool version = false;
  bool exportData = false;
  bool importData = false;
};

constexpr char kUsage[] =
    "Usage of vantor:\n"
    "  -conf string\n"
    "    \tconfiguration file\n"
    "  -export\n"
    "    \texport data of network\n"
    "  -import\n"
    "    \timport data of network\n"
    "  -version\n"
    "    \tshow version info\n";

enum class Parsed { kRun, kHelp, kError };

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Fills flags from args; on kError, message holds the parser's complaint.
Parsed ParseFlags(const std::vector<std::string>& args, Flags& flags, std::string& message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Parsed::kRun;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Parsed::kRun;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + std::string(arg);
      return Parsed::kError;
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* switchFlag = name == "version"  ? &flags.version
                       : name == "export" ? &flags.exportData
                       : name == "import" ? &flags.importData
                                          : nullptr;
    if (switchFlag != nullptr) {
      if (!value) {
        *switchFlag = true;
        continue;
      }
      const std::optional<bool> b = ParseBool(*value);
      if (!b) {
        message = "invalid boolean value \"" + std::string(*value) + "\" for -" +
                  std::string(name) + ": parse error";
        return Parsed::kError;
      }
      *switchFlag = *b;
      continue;
    }
    if (name == "conf") {
      if (!value) {
        if (i + 1 >= args.size()) {
          message = "flag needs an argument: -conf";
          return Parsed::kError;
        }
        value = args[++i];
      }
      flags.conf = std::string(*value);
      continue;
    }
    if (name == "h" || name == "help") return Parsed::kHelp;
    message = "flag provided but not defined: -" + std::string(name);
    return Parsed::kError;
  }
  return Parsed::kRun;
}

// ---------------------------------------------------------------------------------------
// What the configuration drives: the token issuer, the master keys, the API-call-log
// settings and the fixed reply fields. Runs right after the load and fails like it.

// API-call recording, compiled at start-up and started with the service.
nimbus::ApiLog& ApiLogSettings() {
  static nimbus::ApiLog settings;
  return settings;
}

void ApplySettings(const cfg::config& c, platform::TaskList& tasks) {
  gavel::Assert(token::Init(c.tokenKey));
  tasks.Start(token::Issuer().Janitor());  // token-revoked
  atrium::LoadMasterKeys(cfg::ATRIUMAddr());
  gavel::Assert(vantor::api_netcfg::SetStreamKeys(c.stream_key));
  nimbus::ApiLog& apiLog = ApiLogSettings();
  apiLog.Logger = c.api_log.Logger;
  for (const cfg::ApiLogFilter& f : c.api_log.Filter) {
    nimbus::ApiLogFilter filter;
    filter.Subj = f.Subj;
    filter.Expr = f.Expr;
    filter.Rate = f.Rate;
    filter.Fold = f.Fold;
    apiLog.Filter.push_back(std::move(filter));
  }
  gavel::Assert(apiLog.Init());
}

// "service", "version" and, when the configuration names one, "environ" in every reply.
void SetFixedReplyFields(const platform::ServiceInfo& service) {
  std::map<std::string, platform::Json> fields{{"service", service.Name},
                                               {"version", service.Version}};
  if (!service.Environ.empty()) fields["environ"] = service.Environ;
  tiller::FixedReplyFields(fields);
}

// ---------------------------------------------------------------------------------------
// Program initialisation: the tasks that the endpoints' files own, started right after the
// declarations. They touch the database and the configuration only at their first pass or
// queue entry, after the configuration is loaded.

void startDeclaredTasks(platform::TaskList& tasks) {
  // The expired entries of every cache, whatever package made the cache.
  tasks.Start(std::make_unique<platform::PeriodicTask>(
      "cache-expiry", 1s, platform::PeriodicTask::Every{1s}, [] { platform::SweepCaches(); }));
  tasks.Start(shared::eventDispatcher().Pinger());          // relay-ping
  tasks.Start(vantor::NewHeartbeatWorker());                // hb-worker, hb-version
  tasks.Start(vantor::api_telemetry::NewCommitter());       // tele-commit
  tasks.Start(vantor::api_telemetry::NewRawLogJanitor());   // rawlog-janitor
  tasks.Start(vantor::NewDeviceJanitor(database::MainDb));  // device-janitor
  // node-backup; a backup reads the configuration only when its serial arrives.
  tasks.Start(
      std::make_unique<vantor::BackupWorker>(vantor::backupQueue(), vantor::SharedBackupEnv));
}

// ---------------------------------------------------------------------------------------
// Logging: debug mode, call-stack level, the rotated files, and failure reports as records.

gavel::Error SetupLogging(const osprey::LogConfig& logging) {
  osprey::Debug(logging.Debug);
  osprey::Trace(std::min<unsigned>(logging.Trace, 2));
  auto [handler, err] = osprey::RotatedHandler(logging.Path, logging.Split, logging.Keep);
  if (err) return err;
  osprey::Setup(std::move(handler));
  gavel::SetLogWriter(osprey::NewWriter());
  return {};
}

// ---------------------------------------------------------------------------------------
// Steps whose packages are not part of the program yet. Each is called at its place in the
// start order, so that the package that provides it replaces the body and nothing else
// moves. None of them pretends to do its work.

// The access-token store on db, keyed to the central service at atriumAddr, and its upkeep.
void initTokenStore(tabula::DB& db, const std::string& atriumAddr, platform::TaskList& tasks) {
  tilleraux::Init(db, atriumAddr);
  tasks.Start(tilleraux::Store().Purging());  // token-purge
  tasks.Start(tilleraux::Store().Renewal());  // token-renew
}
// The role store in table "role"; its failure stops start-up.
void initRoleStore(tabula::DB& db) { gavel::Assert(nimbus::InitRoles(db, "role")); }
// Names role index devRole the developer role when it lies in 1..24; the store refuses 1
// (the administrator) and logs that. Other values name none and log nothing.
void nameDeveloperRole(int devRole) {
  if (devRole < 1 || devRole > 24) return;
  nimbus::SetRole(static_cast<std::uint8_t>(devRole), "role_developer", "开发者");
}
// The console modes run their dialogue with the localizer and give the exit status.
int runConsoleExport(const nimbus::Localizer& loc) {
  return vantor::ConsoleExport(loc, std::cin, std::cout);
}
int runConsoleImport(const nimbus::Localizer& loc) {
  return vantor::ConsoleImport(loc, std::cin, std::cout);
}
// The dashboard's network-status loop (netstat-loop); it first uses the dashboard's handle
// after its 9 s wait, by when initDashboard has set it.
void startNetStatLoop(platform::TaskList& tasks) { tasks.Start(hub::UpdateNetStat()); }
// The task that installs the event reporter and routes panic reports to it.
void startBeaconInstaller(platform::TaskList& tasks) {
  const cfg::Beacon& beacon = cfg::Get().beacon;
  tasks.Start(  // beacon-install
      vantor::NewBeaconInstaller({beacon.Url, beacon.Env, beacon.Host, nimbus::SysVer()}));
}
// The operation-log store in table "oplog" with the retention in days, and its purge; its
// failure stops start-up.
void initOpLogger(tabula::DB& db, int keepDays, platform::TaskList& tasks) {
  auto [purge, err] = nimbus::InitOpLogger(db, "oplog", keepDays);
  gavel::Assert(err);
  tasks.Start(std::move(purge));  // oplog-purge
}
// The telemetry janitor's tasks (tele-merge, tele-expiry, tele-dups).
void startTelemetryJanitor(tabula::DB& db, platform::TaskList& tasks) {
  tasks.Start(std::make_unique<telemetry::Janitor>(db));
}
// The dashboard; a failure stops start-up.
void initDashboard() { hub::Init(); }
// The package pusher and its cleaner (push-send, push-clean).
void startDataPusher(platform::TaskList& tasks) {
  tasks.Start(std::make_unique<vantor::DataPusher>(cfg::BackDir(), vantor::SharedPushEnv()));
}
// The statistics pagers, workers and cleaners (stats-trf-page, stats-trf-work,
// stats-trf-clean, stats-dis-page, stats-dis-work, stats-dis-clean).
void startStats(tabula::DB& db, platform::TaskList& tasks) { tasks.Start(stats::Run(db)); }

// ---------------------------------------------------------------------------------------
// The service.

// Failure reports name their frames through one symboliser, which reads the program's symbols
// once: it reads them beside the start, so that a first burst of failures (a fleet of
// gateways dropping at once) does not wait for it. The task ends once they are read.
void loadSymbols(platform::TaskList& tasks) {
  tasks.Start(std::make_unique<platform::Worker>(
      "symbol-load", [](const std::stop_token&) { gavel::LoadSymbols(); }));
}

// The upload and download mounts, the merge task and the mounts' janitors (upload-merge,
// upload-janitor, upload-rate); a failure stops start-up.
void installUploadHandler(platform::TaskList& tasks) {
  tasks.Start(ferry::MergeWorker());
  tasks.Start(vantor::InstallUpload(platform::http::DefaultMux(), cfg::Get().upload_cfg));
}

// Runs the HTTP server on all interfaces at port, without end: a server that stops with an
// error is logged and started again after a pause.
[[noreturn]] void startAdminService(int port) {
  for (;;) {
    std::string err;
    {
      platform::http::ServerOptions options;
      options.port = port;
      options.read_timeout = kServerTimeout;
      options.write_timeout = kServerTimeout;
      options.log = [](std::string_view line) { osprey::Log("{{error}}", "error", line); };
      options.streams_body = vantor::StreamsBody;
      platform::http::Server server(platform::http::DefaultMux().AsHandler(), options);
      err = server.Serve();
    }
    // Serve returns without an error only after Stop, which nothing here calls.
    if (err.empty()) err = "server stopped";
    osprey::Log("startAdminService: error={{error}}", "error", err);
    std::cout << "startAdminService: " << err << std::endl;
    std::this_thread::sleep_for(kServerRestartPause);
  }
}

[[noreturn]] void StartService(tabula::DB& db, platform::TaskList& tasks) {
  const bool debug = cfg::Get().logging.Debug;
  loadSymbols(tasks);
  startNetStatLoop(tasks);
  startBeaconInstaller(tasks);
  shared::TrustedRange();
  shared::Networks();
  initOpLogger(db, cfg::OplogKeep(), tasks);
  startTelemetryJanitor(db, tasks);
  installUploadHandler(tasks);
  initDashboard();
  startDataPusher(tasks);
  startStats(db, tasks);
  // API-call recording: apilog-submit, apilog-post, apilog-tick.
  if (const std::shared_ptr<nimbus::apilog::Submitter> sub =
          ApiLogSettings().Start(cfg::Get().logging, cfg::Get().service, kApiLogRate)) {
    tasks.Start(*sub);  // kept alive by the framework's record hook
  }

  std::shared_ptr<const tiller::NetRange> manifestRange;
  if (debug) manifestRange = tiller::NewNetRange({*tiller::IpNet::Parse("0.0.0.0/0")});
  tiller::Register(tiller::ListAPIs("/api", std::move(manifestRange)));

  tiller::cors::SetGlobalPolicy(debug ? tiller::cors::AllowAll()
                                      : tiller::cors::SameOrigin(cfg::CORS()));
  startAdminService(cfg::Port());
}

// The steps after the failure slot is armed: the store, the stores of texts, tokens and
// roles, then a console mode (returns its exit status) or the service (never returns).
int Run(const Flags& flags, platform::TaskList& tasks) {
  auto [db, err] = database::GetDB();
  gavel::Assert(err);
  schema::InitStore(*db);
  tasks.Start(schema::NewSysLogJanitor(*db));  // syslog-janitor

  initTokenStore(*db, cfg::ATRIUMAddr(), tasks);
  gavel::Assert(vantor::InitTexts(*db));
  initRoleStore(*db);
  const nimbus::Localizer loc = nimbus::L10N(vantor::kTextLang);
  nameDeveloperRole(cfg::DevRole());

  if (flags.exportData) return runConsoleExport(loc);
  if (flags.importData) return runConsoleImport(loc);
  StartService(*db, tasks);
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks (escaped WebSocket frames, request bodies) are mapped on their own, so that
  // their memory goes back once they are freed: glibc's adaptive threshold would serve them
  // from the threads' arenas after the first, and the arenas kept what a burst of them had
  // held (a reader that never read left gigabytes behind).
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  // Every connection is a descriptor: take all the process may have.
  platform::http::RaiseOpenFileLimit();
  // Program initialisation: the framework's languages, the version text, the event relay,
  // then every endpoint and the tasks their files own.
  tiller::InitLanguages();
  vantor::InitVersion();
  shared::eventDispatcher();
  vantor::DeclareAPIs();
  platform::TaskList tasks;
  startDeclaredTasks(tasks);

  Flags flags;
  std::string message;
  switch (ParseFlags(std::vector<std::string>(argv + 1, argv + argc), flags, message)) {
    case Parsed::kHelp:
      std::cout << kUsage;
      return 0;
    case Parsed::kError:
      std::cerr << message << "\n" << kUsage;
      return 2;
    case Parsed::kRun:
      break;
  }

  if (flags.version) {
    std::cout << nimbus::SysVer() << std::endl;
    return 0;
  }
  if (flags.conf.empty()) {
    std::cout << "ERROR: missing configuration file (-conf)" << std::endl;
    return 1;
  }
  // The loader reports its own failure, and so does Catch.
  if (cfg::LoadConfig(flags.conf)) return 1;
  if (gavel::Catch([&] { ApplySettings(cfg::Get(), tasks); })) return 1;
  cfg::SetServiceInfo(nimbus::SysVer());
  SetFixedReplyFields(cfg::Get().service);
  if (const gavel::Error err = SetupLogging(cfg::Get().logging)) {
    std::cerr << err.Text() << std::endl;
    return 1;
  }

  // The start-up failure slot: Catch logs what it stops with its call stack.
  int status = 0;
  const gavel::Error slot = gavel::Catch([&] { status = Run(flags, tasks); });
  if (slot) {
    std::cerr << slot.Text() << "\n"
              << "for more info, see '" << cfg::Get().logging.Path << "'" << std::endl;
    return 1;
  }
  return status;
}
