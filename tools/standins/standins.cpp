// Stand-ins for the outside services of a local run, on one loopback port:
//   GET  /api/masterkey  the central service's master keys (from the key file)
//   POST /api/event      the event service: accepts every event (and the reporter's probe)
//   POST /api/submit     the API-call-record collector: accepts every batch
//   GET  /api/auth, /api/privileged, /api/fwver, /api/user/lookup, /api/access,
//        /api/vrfyotp, /api/scheduler; POST /api/sendotp, /api/register
//                        the central service's token check, privilege check, look-ups,
//                        token exchange, one-time codes (always kLocalOtp), registration
//                        and scheduler (every account on this server), knowing one local
//                        administrator whose central token is kLocalToken
//   GET  /v3/geocode/regeo
//                        reverse geocoding: names computed from the position, for the
//                        service key kLocalAmapKey
//
//   vantor_standins -keys FILE -ready FILE
//
// The key file holds one "slot key" pair per line (slot 0..255; the key as the central
// service hands it out). Once listening on 127.0.0.1 (an ephemeral port), the program writes
// the port and a line feed to the ready file (whole, by renaming a temporary file) and runs
// until SIGINT or SIGTERM. Bad arguments or an unreadable key file end it with status 2.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "support/standin/standin.h"

namespace {

// The local user of a run: the administrator role (bit 40) and an account number.
constexpr char kLocalToken[] = "local-admin";
constexpr std::uint64_t kLocalUid = (1ULL << 40) | 13800000000ULL;
// The one-time code of every transfer of a local run, and the account it registers.
constexpr char kLocalOtp[] = "000000";
constexpr std::uint64_t kLocalRegistered = 13900000000ULL;
// The geocoder's service key of a local run.
constexpr char kLocalAmapKey[] = "local-amap";

int Usage(std::string_view why) {
  std::cerr << "vantor_standins: " << why << "\nusage: vantor_standins -keys FILE -ready FILE\n";
  return 2;
}

bool ReadKeys(const std::string& path, std::map<int, std::string>& keys) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int slot = -1;
    std::string key;
    if (!(fields >> slot)) continue;  // blank line
    if (slot < 0 || slot > 255 || !(fields >> key)) return false;
    keys[slot] = key;
  }
  return !keys.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string keysPath;
  std::string readyPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "-keys") {
      keysPath = argv[i + 1];
    } else if (flag == "-ready") {
      readyPath = argv[i + 1];
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  if (argc % 2 != 1 || keysPath.empty() || readyPath.empty()) return Usage("missing arguments");
  std::map<int, std::string> keys;
  if (!ReadKeys(keysPath, keys)) return Usage("no valid keys in " + keysPath);

  // The signals are taken by sigtimedwait below, so every thread must have them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  standin::Server server;
  standin::ServeMasterKeys(server, keys);
  server.Route("POST", "/api/event", standin::Status(200, "ok"));
  server.Route("POST", "/api/submit", standin::Envelope(200));
  standin::Central central{{{kLocalToken, kLocalUid, "本地管理员", "local", 4102444800, 0}},
                           {{"app:1.0.0,mcu:1.0.0", "1.0"}}};
  // Every token of the service is the local user's: the privilege checks of "/api/touch",
  // node deletion and the WebSocket admit it.
  central.others = central.users.front();
  central.otp = kLocalOtp;
  central.registered = kLocalRegistered;
  standin::ServeCentral(server, std::move(central));
  standin::ServeRegeo(server, kLocalAmapKey);

  const std::string tmp = readyPath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << server.Port() << "\n";
    if (!out.flush()) return Usage("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, readyPath, ec);
  if (ec) return Usage("cannot write " + readyPath + ": " + ec.message());
  std::cout << "standins: listening on " << server.BaseURL() << "; central token of the local "
            << "user: " << kLocalToken << std::endl;

  // The server records every request; a long run must not keep them all.
  const timespec tick{10, 0};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
    server.ClearRequests();
  }
  server.Stop();
  return 0;
}
