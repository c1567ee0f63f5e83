// The local run command as a developer meets it: a port or a database address that another
// process listens on, and a run directory that another run holds, are refused before anything
// is built or written; a run started in the background stops on the signals its README names,
// a second signal during its clean-up included, and leaves nothing running.
#include <map>

#include "harness.h"

namespace e2e {
namespace {

const fs::path kRunScript = fs::path(VANTOR_E2E_DIR).parent_path().parent_path() / "scripts/run";

bool Answers(int port) {
  try {
    Get(port, "/api/version");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The number in line "<tag>N\n" of text; 0 while there is none.
int NumberAfter(const std::string& text, const std::string& tag) {
  const std::size_t at = text.find(tag);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + tag.size());
}

// A socket listening on host:port, as another program's server would.
class Listener {
 public:
  Listener(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_;
};

// The script as a background job of a shell (after prefix, e.g. nohup), which prints the
// script's PID ("run pid N") and at its end its exit status ("run exited N"). A run that is
// still going at the end of the test gets SIGTERM and a wait for its own clean-up.
class ScriptRun {
 public:
  ScriptRun(const fs::path& dir, const std::string& name, const std::string& prefix = "")
      : shell_({"-c", prefix + " bash '" + kRunScript.string() +
                          "' & echo \"run pid $!\"; wait $!; echo \"run exited $?\""},
               dir, name, "/bin/sh") {
    Eventually(
        [&] { return (pid_ = NumberAfter(shell_.Out(), "run pid ")) > 0 || !shell_.Alive(); });
  }
  ~ScriptRun() {
    if (pid_ > 0 && shell_.Alive() && ::kill(pid_, SIGTERM) == 0) shell_.Wait(kStartDeadline);
  }
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  pid_t Pid() const { return pid_; }
  bool Alive() { return shell_.Alive(); }
  std::string Out() const { return shell_.Out(); }
  std::string Err() const { return shell_.Err(); }
  std::string Output() const { return shell_.Out() + shell_.Err(); }
  // Waits until the script says that the service answers; false when it ends first.
  bool Serving() {
    return Eventually([&] { return Says("run: vantor answers on") || !shell_.Alive(); }) &&
           shell_.Alive();
  }
  bool Says(const std::string& text) const { return shell_.Out().find(text) != std::string::npos; }
  // The script's exit status once it has ended; -1 when it goes on.
  int ExitStatus() {
    if (!shell_.Wait(kStartDeadline) || !Says("run exited ")) return -1;
    return NumberAfter(shell_.Out(), "run exited ");
  }

 private:
  Child shell_;
  pid_t pid_ = 0;
};

// Runs of the script with the binaries of this build (its cmake only notes each call), their
// database on the second server's address, which end-to-end tests take turns on.
class E2eRunScript : public E2eService {
 protected:
  void SetUp() override {
    E2eService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "cmake") << "#!/bin/sh\necho \"$*\" >>'" << calls_.string() << "'\n";
    fs::permissions(bin / "cmake", fs::perms::owner_all);
    db_host_ = SecondDbHost(address_->host);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("VANTOR_RUN_DIR", run_.c_str(), 1);
    ::setenv("VANTOR_BUILD_DIR", VANTOR_BUILD_ROOT, 1);
    ::setenv("VANTOR_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("VANTOR_RUN_DB_HOST", db_host_.c_str(), 1);
    ::unsetenv("VANTOR_RUN_STOP_SECONDS");
    ::unsetenv("VANTOR_DEVDB_STOP_SECONDS");
  }

  // What a failed run left behind is stopped, so that the tests after it find the address
  // free.
  void TearDown() override {
    if (Processes().empty()) return;
    const std::string stop =
        "VANTOR_DEVDB_DIR='" + (run_ / "db").string() + "' VANTOR_DEVDB_HOST='" + db_host_ +
        "' bash '" + (kRunScript.parent_path() / "devdb").string() + "' stop >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(stop.c_str());
    for (const auto& [pid, cmd] : Processes()) ::kill(pid, SIGKILL);
  }

  // The processes whose command line names the run directory (the service, the stand-ins,
  // the database), once no start or stop of its database goes on (scripts/devdb holds db/lock
  // meanwhile).
  std::vector<std::pair<pid_t, std::string>> Processes() const {
    Eventually([&] {
      const int fd = ::open((run_ / "db/lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return true;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return free;
    });
    const std::string run = fs::weakly_canonical(run_).string() + "/";
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
      const pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::string cmd = ReadFile(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(run) != std::string::npos) found.emplace_back(pid, cmd);
    }
    return found;
  }
  std::string LeftRunning() const {
    std::string left;
    for (const auto& [pid, cmd] : Processes()) left += std::to_string(pid) + " " + cmd + "\n";
    return left;
  }

  // The running stand-ins' PID; 0 when there are none.
  pid_t StandinsPid() const {
    for (const auto& [pid, cmd] : Processes())
      if (cmd.find("/vantor_standins ") != std::string::npos) return pid;
    return 0;
  }

  int CmakeCalls() const {
    const std::string calls = ReadFile(calls_);
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }

  const fs::path run_ = dir_.path() / "run";
  const fs::path calls_ = dir_.path() / "cmake.calls";
  std::string db_host_;
};

TEST_F(E2eRunScript, RefusesATakenPortOrDatabaseAddressBeforeBuildingOrWriting) {
  const auto refused = [&](const std::string& why) {
    SCOPED_TRACE(why);
    Child script({kRunScript.string()}, dir_.path(), "run", "/bin/bash");
    const std::optional<int> status = script.Wait(kStartDeadline);
    ASSERT_TRUE(status) << script.Err();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(script.Err().find(why), std::string::npos) << script.Err();
    EXPECT_EQ(CmakeCalls(), 0);
    EXPECT_FALSE(fs::exists(run_));
  };
  {
    standin::Server taken;  // listens on 127.0.0.1
    ::setenv("VANTOR_PORT", std::to_string(taken.Port()).c_str(), 1);
    refused("run: port " + std::to_string(taken.Port()) + " is taken");
  }
  ::setenv("VANTOR_PORT", std::to_string(port_).c_str(), 1);
  const Listener taken(db_host_, 3306);
  refused("run: port 3306 on " + db_host_ + " is taken by another server");
}

// A script's background job under nohup starts with SIGINT and SIGHUP ignored. The run keeps
// going through a hang-up, as nohup asks, and SIGINT stops it whole.
TEST_F(E2eRunScript, BackgroundRunUnderNohupStopsOnSigint) {
  ScriptRun run(dir_.path(), "shell", "nohup");
  ASSERT_GT(run.Pid(), 0) << run.Output();
  ASSERT_TRUE(run.Serving()) << run.Output();
  // The run names its own PID in the line that says how to stop it.
  EXPECT_TRUE(run.Says("run: Ctrl-C, or kill " + std::to_string(run.Pid()) +
                       " (SIGTERM or SIGINT), stops the run\n"))
      << run.Out();
  EXPECT_TRUE(Answers(port_));
  const int standins = std::stoi(ReadFile(run_ / "standins.port"));
  EXPECT_TRUE(Answers(standins));  // with 404, but it answers
  // The local user is privileged with the service's own token: the touch API looks the
  // serial up rather than refusing the caller.
  const platform::Json login = GetJson(port_, "/api/login?t=local-admin&app=quillx&ver=90.0");
  ASSERT_EQ(login["code"], 200) << login.dump();
  const std::string token = login["data"]["token"];
  EXPECT_EQ(GetJson(port_, "/api/touch?t=" + token + "&sn=AP-0001-00001")["code"], 404);

  ASSERT_EQ(::kill(run.Pid(), SIGHUP), 0);
  std::this_thread::sleep_for(1s);  // what a hang-up would have ended by now
  EXPECT_EQ(::kill(run.Pid(), 0), 0) << run.Output();
  EXPECT_TRUE(Answers(port_));

  ASSERT_EQ(::kill(run.Pid(), SIGINT), 0);
  EXPECT_EQ(run.ExitStatus(), 130) << run.Output();
  EXPECT_FALSE(Answers(port_));
  EXPECT_FALSE(Answers(standins));
  EXPECT_EQ(LeftRunning(), "");
}

// A second signal while the run cleans up after the first (a second Ctrl-C when the first
// seems slow) is ignored: the clean-up goes to its end, and the first one's status stands.
TEST_F(E2eRunScript, SecondSignalDuringTheDatabasesStartLeavesNothingRunning) {
  ScriptRun run(dir_.path(), "shell");
  ASSERT_GT(run.Pid(), 0) << run.Output();
  // The database's first start initialises it, for seconds.
  ASSERT_TRUE(Eventually([&] { return run.Says("devdb: initialising") || !run.Alive(); }));
  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  std::this_thread::sleep_for(500ms);
  ::kill(run.Pid(), SIGINT);
  EXPECT_EQ(run.ExitStatus(), 143) << run.Output();
  EXPECT_EQ(LeftRunning(), "");
}

TEST_F(E2eRunScript, SecondSignalAfterTheServiceWasUpLeavesNothingRunning) {
  ScriptRun run(dir_.path(), "shell");
  ASSERT_GT(run.Pid(), 0) << run.Output();
  ASSERT_TRUE(run.Serving()) << run.Output();
  const pid_t standins = StandinsPid();
  ASSERT_GT(standins, 0) << LeftRunning();

  // The stand-ins are held for a second, so that the clean-up is still stopping them when
  // the second signal comes.
  ::kill(standins, SIGSTOP);
  ::kill(run.Pid(), SIGINT);
  std::this_thread::sleep_for(500ms);
  ::kill(run.Pid(), SIGTERM);
  std::this_thread::sleep_for(500ms);
  ::kill(standins, SIGCONT);
  EXPECT_EQ(run.ExitStatus(), 130) << run.Output();
  EXPECT_FALSE(Answers(port_));
  EXPECT_EQ(LeftRunning(), "");
}

// A service that ignores SIGTERM, stand-ins that are stopped and a database that hangs on its
// way down cannot hold the clean-up up: each gets SIGKILL once its bound has passed.
TEST_F(E2eRunScript, ChildrenAndADatabaseThatDoNotEndAreKilledAndNothingIsLeft) {
  const fs::path build = dir_.path() / "build";
  fs::create_directories(build / "src/vantor");
  fs::create_directories(build / "tools/standins");
  fs::create_symlink(fs::path(VANTOR_BUILD_ROOT) / "tools/standins/vantor_standins",
                     build / "tools/standins/vantor_standins");
  const fs::path service = build / "src/vantor/vantor";
  std::ofstream(service) << "#!/bin/sh\ntrap '' TERM\nexec '" << VANTOR_BINARY << "' \"$@\"\n";
  fs::permissions(service, fs::perms::owner_all);
  // mariadb-admin as it is, but its first shutdown stops the server once it has begun.
  const fs::path bin = dir_.path() / "bin", db = run_ / "db";
  const fs::path admin = bin / "mariadb-admin", once = dir_.path() / "admin.once";
  std::ofstream(admin)
      << "#!/bin/sh\nPATH=${PATH#'" << bin.string() << ":'}\n"
      << "case \" $* \" in *' shutdown '*) ;; *) exec mariadb-admin \"$@\" ;; esac\n"
      << "[ -e '" << once.string() << "' ] && exec mariadb-admin \"$@\"\n"
      << ": >'" << once.string() << "'\nmariadb-admin \"$@\" &\n"
      << "for _ in $(seq 1000); do\n"
      << "  grep -q 'Normal shutdown' '" << (db / "mysqld.log").string()
      << "' && break; sleep 0.01\ndone\n"
      << "kill -STOP \"$(cat '" << (db / "mysqld.pid").string() << "')\"\n"
      << "wait $!\n";
  fs::permissions(admin, fs::perms::owner_all);
  ::setenv("VANTOR_BUILD_DIR", build.c_str(), 1);
  ::setenv("VANTOR_RUN_STOP_SECONDS", "1", 1);
  ::setenv("VANTOR_DEVDB_STOP_SECONDS", "2", 1);

  ScriptRun run(dir_.path(), "shell");
  ASSERT_GT(run.Pid(), 0) << run.Output();
  ASSERT_TRUE(run.Serving()) << run.Output();
  const pid_t standins = StandinsPid();
  ASSERT_GT(standins, 0) << LeftRunning();
  ::kill(standins, SIGSTOP);

  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.ExitStatus(), 143) << run.Output();
  const std::string err = run.Err();
  for (const char* child : {"the service", "the stand-ins"})
    EXPECT_NE(err.find(std::string("run: ") + child + " (PID "), std::string::npos) << err;
  EXPECT_NE(err.find(" did not stop within 1s of SIGTERM; killing it\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" did not stop within 2s; killing it\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(once));
  EXPECT_FALSE(Answers(port_));
  EXPECT_EQ(LeftRunning(), "");
}

// A stop of the database that fails leaves the first signal's status and says on stderr what
// was left running and how to stop it.
TEST_F(E2eRunScript, DatabaseThatDoesNotStopIsNamedAndTheStatusStands) {
  ScriptRun run(dir_.path(), "shell");
  ASSERT_GT(run.Pid(), 0) << run.Output();
  ASSERT_TRUE(Eventually([&] { return run.Says("devdb: running on") || !run.Alive(); }));
  // The database now seems to listen elsewhere, so that its stop refuses to touch it.
  const fs::path host = run_ / "db/host";
  std::ofstream(host) << "127.9.9.9\n";
  ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
  EXPECT_EQ(run.ExitStatus(), 143) << run.Output();
  const std::string db = fs::weakly_canonical(run_ / "db").string();
  EXPECT_NE(run.Err().find("run: the database in " + db +
                           " may still be running; stop it with "
                           "VANTOR_DEVDB_DIR=" +
                           db + " VANTOR_DEVDB_HOST=" + db_host_ + " scripts/devdb stop\n"),
            std::string::npos)
      << run.Err();
  std::ofstream(host) << db_host_ << "\n";
  const auto left = Processes();
  EXPECT_FALSE(left.empty());
  for (const auto& [pid, cmd] : left) EXPECT_TRUE(cmd.starts_with("mariadbd ")) << cmd;
}

// The files of dir, those of the database and the service's logs aside, each with its size
// and time of last change.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (name == "db" || name == "logs") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files[name] = std::to_string(it->file_size()) + " bytes, changed at " +
                    std::to_string(it->last_write_time().time_since_epoch().count());
    }
  }
  return files;
}

// A second run of the same run directory, on a port of its own, is refused before it builds
// or writes anything, naming the run that holds the directory and how to start an
// independent one. The first run goes on, and only its script holds the lock, which ends
// with it however it ends.
TEST_F(E2eRunScript, SecondRunOfTheSameDirectoryIsRefusedAndTheFirstGoesOn) {
  ScriptRun first(dir_.path(), "first");
  ASSERT_GT(first.Pid(), 0) << first.Output();
  ASSERT_TRUE(first.Serving()) << first.Output();
  const int calls = CmakeCalls();
  const auto files = Files(run_);
  ASSERT_TRUE(files.contains("vantor.yaml"));

  const int port = support::http::FreePort();
  ::setenv("VANTOR_PORT", std::to_string(port).c_str(), 1);
  ScriptRun second(dir_.path(), "second");
  EXPECT_EQ(second.ExitStatus(), 1) << second.Output();
  const std::string err = second.Err();
  EXPECT_NE(err.find("run: " + fs::weakly_canonical(run_).string() +
                     " is in use by the run with PID " + std::to_string(first.Pid()) + " "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("VANTOR_RUN_DIR"), std::string::npos) << err;
  EXPECT_EQ(CmakeCalls(), calls);
  EXPECT_EQ(Files(run_), files);
  EXPECT_FALSE(Answers(port));

  EXPECT_TRUE(Answers(port_));
  const fs::path lock = fs::weakly_canonical(run_ / "run.lock");
  for (const auto& [pid, cmd] : Processes()) {
    std::error_code ec;
    for (const fs::directory_entry& fd :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      EXPECT_NE(fs::read_symlink(fd.path(), ec), lock) << cmd;
  }
  ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
  EXPECT_EQ(first.ExitStatus(), 143) << first.Output();
  EXPECT_EQ(LeftRunning(), "");
}

}  // namespace
}  // namespace e2e
