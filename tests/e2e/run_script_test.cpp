// The local run command as a developer meets it: a port that another process listens on is
// refused before anything is built or written in the run's directory, and a run started in
// the background stops on the signals its README names, leaving nothing running.
#include "harness.h"

namespace e2e {
namespace {

TEST(E2eRunScript, RefusesATakenPortBeforeBuildingOrWriting) {
  standin::Server taken;  // listens on 127.0.0.1
  TempDir dir;
  // A build would start with cmake: this one only says it was called.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cmake") << "#!/bin/sh\necho cmake was called >&2\nexit 1\n";
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const fs::path run = dir.path() / "run";
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("VANTOR_RUN_DIR", run.c_str(), 1);
  ::setenv("VANTOR_BUILD_DIR", (dir.path() / "build").c_str(), 1);
  ::setenv("VANTOR_PORT", std::to_string(taken.Port()).c_str(), 1);

  const fs::path script_file = fs::path(VANTOR_E2E_DIR).parent_path().parent_path() / "scripts/run";
  Child script({script_file.string()}, dir.path(), "run", "/bin/bash");
  const std::optional<int> status = script.Wait(120s);
  ASSERT_TRUE(status) << script.Err();
  EXPECT_NE(*status, 0);
  EXPECT_NE(script.Err().find("run: port " + std::to_string(taken.Port()) + " is taken"),
            std::string::npos)
      << script.Err();
  EXPECT_EQ(script.Err().find("cmake was called"), std::string::npos);
  EXPECT_FALSE(fs::exists(run));
}

// A run that a test started and that must not outlive it: SIGTERM, then a wait for the
// script's own clean-up (service, stand-ins, database).
class RunGuard {
 public:
  ~RunGuard() {
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    Eventually([this] { return ::kill(pid, 0) != 0; });
  }
  pid_t pid = 0;
};

bool Answers(int port) {
  try {
    Get(port, "/api/version");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class E2eRunScriptSignals : public E2eService {};

// A script's background job under nohup starts with SIGINT and SIGHUP ignored. The run keeps
// going through a hang-up, as nohup asks, and SIGINT stops it whole.
TEST_F(E2eRunScriptSignals, BackgroundRunUnderNohupStopsOnSigint) {
  // A cmake that does nothing: the run takes the binaries of this build.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cmake") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  const fs::path run = dir_.path() / "run";
  const std::string db_host = SecondDbHost(address_->host);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("VANTOR_RUN_DIR", run.c_str(), 1);
  ::setenv("VANTOR_BUILD_DIR", VANTOR_BUILD_ROOT, 1);
  ::setenv("VANTOR_PORT", std::to_string(port_).c_str(), 1);
  ::setenv("VANTOR_RUN_DB_HOST", db_host.c_str(), 1);

  const fs::path script = fs::path(VANTOR_E2E_DIR).parent_path().parent_path() / "scripts/run";
  Child shell({"-c", "nohup bash '" + script.string() + "' & wait $!; echo \"run exited $?\""},
              dir_.path(), "shell", "/bin/sh");
  RunGuard guard;
  // The run names its own PID in the line that says how to stop it.
  const std::string stop_line = "run: Ctrl-C, or kill ";
  ASSERT_TRUE(Eventually([&] {
    const std::string out = shell.Out();
    const std::size_t at = out.find(stop_line);
    const std::size_t end = out.find(" (SIGTERM or SIGINT), stops the run\n", at);
    if (at != std::string::npos && end != std::string::npos)
      guard.pid = std::stoi(out.substr(at + stop_line.size(), end - at - stop_line.size()));
    return guard.pid > 0 || !shell.Alive();
  }));
  ASSERT_GT(guard.pid, 0) << shell.Out() << shell.Err();
  EXPECT_TRUE(Answers(port_));
  const int standins = std::stoi(ReadFile(run / "standins.port"));
  EXPECT_TRUE(Answers(standins));  // with 404, but it answers
  // The local user is privileged with the service's own token: the touch API looks the
  // serial up rather than refusing the caller.
  const platform::Json login = GetJson(port_, "/api/login?t=local-admin&app=quillx&ver=90.0");
  ASSERT_EQ(login["code"], 200) << login.dump();
  const std::string token = login["data"]["token"];
  EXPECT_EQ(GetJson(port_, "/api/touch?t=" + token + "&sn=AP-0001-00001")["code"], 404);

  ASSERT_EQ(::kill(guard.pid, SIGHUP), 0);
  std::this_thread::sleep_for(1s);  // what a hang-up would have ended by now
  EXPECT_EQ(::kill(guard.pid, 0), 0) << shell.Out() << shell.Err();
  EXPECT_TRUE(Answers(port_));

  ASSERT_EQ(::kill(guard.pid, SIGINT), 0);
  const std::optional<int> status = shell.Wait(60s);
  ASSERT_TRUE(status) << shell.Out() << shell.Err();
  guard.pid = 0;
  EXPECT_NE(shell.Out().find("run exited 130\n"), std::string::npos) << shell.Out();
  EXPECT_FALSE(Answers(port_));
  EXPECT_FALSE(Answers(standins));
  const std::string devdb = "VANTOR_DEVDB_DIR='" + (run / "db").string() + "' VANTOR_DEVDB_HOST='" +
                            db_host + "' bash '" + (script.parent_path() / "devdb").string() +
                            "' status >/dev/null 2>&1";
  EXPECT_NE(std::system(devdb.c_str()), 0) << "the run's database still runs";
}

}  // namespace
}  // namespace e2e
