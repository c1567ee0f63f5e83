#include "vantor/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "atrium/client.h"
#include "base/printf/printf.h"
#include "nimbus/request.h"
#include "osprey/log.h"
#include "platform/http/request.h"
#include "platform/task/seam.h"
#include "tiller/reply.h"
#include "tilleraux/token.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr std::string_view kWip = ".wip";
// Test seam: the pusher's first wait in milliseconds.
constexpr char kPushWaitTestSeam[] = "VANTOR_TEST_PUSH_WAIT_MS";
// Names tried before a move gives up: a folder does not hold that many copies of one name.
constexpr int kMaxNames = 10000;
// Room in the restore form for the fields beside the package: the target's token, the owner.
constexpr std::size_t kRestoreFields = 256;

// The package as Push sends it.
std::string SentPackage(const pushData& data) { return platform::WriteJson(data.Data.ToJson()); }

[[noreturn]] void RaiseErrno(std::string_view what, const fs::path& path) {
  gavel::Raise(platform::Sprintf("%s %s: %s", what, path.string(), std::strerror(errno)));
}

// name, then "<stem>-1<ext>", "<stem>-2<ext>", ...
std::string Candidate(const std::string& name, int n) {
  if (n == 0) return name;
  const fs::path p(name);
  return p.stem().string() + "-" + std::to_string(n) + p.extension().string();
}

// Gives from the name to in folder, or the first free candidate after it, without ever
// replacing a file: a link fails on a taken name where a rename would replace it.
fs::path PlaceAt(const fs::path& from, const fs::path& folder, const std::string& name) {
  for (int n = 0; n < kMaxNames; ++n) {
    const fs::path to = folder / Candidate(name, n);
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) RaiseErrno("remove", from);
      return to;
    }
    if (errno != EEXIST) RaiseErrno("link " + from.string() + " to", to);
  }
  gavel::Raise(platform::Sprintf("no free name for %s in %s", name, folder.string()));
}

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void WriteAll(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseErrno("write", path);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close failed.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

Json pushData::ToJson(const shared::UserInfoLookup& users) const {
  Json out = Json::object();
  out["target"] = Target;
  out["data"] = Data.ToJson(users);
  out["owner"] = Owner;
  return out;
}

gavel::Error pushData::FromJson(const Json& doc, platform::JsonOrigin from) {
  pushData read;
  try {
    if (!doc.is_object()) {
      return gavel::Error(
          platform::Sprintf("json: cannot unmarshal %s into pushData", doc.type_name()));
    }
    if (const auto it = doc.find("target"); it != doc.end() && !it->is_null())
      read.Target = it->get<std::string>();
    if (const auto it = doc.find("data"); it != doc.end()) {
      if (gavel::Error err = read.Data.FromJson(*it, from)) return err;
    }
    if (const auto it = doc.find("owner"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
        return gavel::Error(platform::Sprintf(
            "json: cannot unmarshal %s into field pushData.owner of type uint64", it->type_name()));
      read.Owner = it->get<std::uint64_t>();
    }
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  *this = std::move(read);
  return {};
}

PushEnv SharedPushEnv() {
  return PushEnv{[] { return tilleraux::OpsToken(); },
                 [](std::string_view token) { return atrium::getATRIUMToken(token); }};
}

void Push(const pushData& data, const PushEnv& env) {
  const std::string central = env.atriumToken(env.opsToken());

  // The query carries the token: failure texts name the target only.
  auto [login, bad] = nimbus::MakeRequest("GET", data.Target + "/api/login",
                                          {{"t", {central}}, {"app", {"vantor"}}});
  gavel::Assert(!bad, "push: login at %s: %s", data.Target, bad.Text());
  std::string token;
  if (const auto failed = nimbus::ExecTillerRequest(*login, [&token](const Json& reply) {
        if (const auto it = reply.find("token");
            reply.is_object() && it != reply.end() && it->is_string())
          token = it->get<std::string>();
      })) {
    gavel::Raise(platform::Sprintf("push: login at %s: %s", data.Target, failed->Error()));
  }
  gavel::Assert(!token.empty(), "push: login at %s: no token in the reply", data.Target);

  auto [restore, wrong] = nimbus::MakeRequest(
      "POST", data.Target + "/api/net/restore",
      {{"t", {token}}, {"owner", {std::to_string(data.Owner)}}, {"data", {SentPackage(data)}}});
  gavel::Assert(!wrong, "push: restore at %s: %s", data.Target, wrong.Text());
  if (const auto failed = nimbus::ExecTillerRequest(*restore))
    gavel::Raise(platform::Sprintf("push: restore at %s: %s", data.Target, failed->Error()));
}

fs::path QueuePush(const fs::path& dir, const pushData& data, const shared::UserInfoLookup& users,
                   const std::function<void()>& commit) {
  gavel::Assert(!data.Data.Networks.empty(), "push: a package without networks");
  const std::string& first = data.Data.Networks.front().Name;
  const std::string stem = first.size() > 2 ? first.substr(2) : "";
  gavel::Assert(PlainName(stem), "push: '%s' cannot name a push file", first);
  // Nothing may leave that the target's import refuses: it would be lost on both sides.
  const std::string sent = SentPackage(data);
  CheckImportable(data.Data, sent);
  if (nimbus::QueryEscape(sent).size() + kRestoreFields > platform::http::Request::kMaxFormBytes) {
    throw tiller::TextReply(400, platform::Sprintf("package: a form of more than %d bytes",
                                                   platform::http::Request::kMaxFormBytes));
  }
  const std::string text = platform::WriteJson(data.ToJson(users), platform::kReplyStyle);

  // A name is only taken when neither the queued file nor its ".wip" exists, so that a
  // transfer never truncates another one's file, half-written or queued.
  std::string name;
  int fd = -1;
  for (int n = 0; n < kMaxNames && fd < 0; ++n) {
    name = Candidate(stem + ".json", n);
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) == 0) continue;
    const fs::path wip = dir / (name + std::string(kWip));
    fd = ::open(wip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) RaiseErrno("create", wip);
  }
  gavel::Assert(fd >= 0, "push: no free name for %s.json in %s", stem, dir.string());
  Fd file(fd);
  const fs::path wip = dir / (name + std::string(kWip));
  WriteAll(file.get(), text, wip);
  // The networks leave this server once commit returns: the file must be on disk first.
  if (::fsync(file.get()) != 0) RaiseErrno("sync", wip);
  commit();
  if (!file.Close()) RaiseErrno("close", wip);
  return PlaceAt(wip, dir, name);
}

fs::path MoveNoReplace(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  gavel::Assert(!ec, "mkdir %s: %s", folder.string(), ec.message());
  return PlaceAt(file, folder, file.filename().string());
}

DataPusher::DataPusher(fs::path dir, PushEnv env, const platform::Clock& clock)
    : dir_(std::move(dir)),
      env_(std::move(env)),
      clock_(clock),
      cleaner_("push-clean", kCleanEvery, platform::PeriodicTask::Every{kCleanEvery},
               [this] { pushFileClean(); }),
      pusher_("push-send", platform::SeamWait(kPushWaitTestSeam, kPushEvery),
              platform::PeriodicTask::Every{kPushEvery}, [this] { Pass(); }) {}

void DataPusher::Start() {
  cleaner_.Start();
  pusher_.Start();
}

void DataPusher::Stop() {
  pusher_.Stop();
  cleaner_.Stop();
}

void DataPusher::Pass() {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    std::error_code ec;
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (!name.ends_with(kWip)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A stop cuts a long queue short; the rest waits for the next start.
    if (pusher_.StopRequested()) return;
    pushFile(name);
  }
}

void DataPusher::pushFile(const std::string& name) {
  const fs::path file = dir_ / name;
  const gavel::Error err = gavel::Catch([&] {
    pushData data;
    // The file is this service's own, written after the package was checked against the
    // bounds of its import: it is read whole, and the target's import is the judge.
    gavel::Assert(
        data.FromJson(platform::ParseOwnJson(ReadFileText(file)), platform::JsonOrigin::kOwn));
    Push(data, env_);
  });
  if (!err) {
    MoveNoReplace(file, dir_ / "done");
    return;
  }
  osprey::Log("推送数据失败", "error", err, "file", file.string());
  MoveNoReplace(file, dir_ / "err");
}

void DataPusher::pushFileClean() {
  for (const char* folder : {"err", "done"}) (void)gavel::Catch([&] { Clean(dir_ / folder); });
}

void DataPusher::Clean(const fs::path& folder) {
  const platform::Clock::TimePoint cutoff = clock_.Now() - kKeep;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (e.is_directory(ec)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) RaiseErrno("stat", e.path());
    const platform::Clock::TimePoint modified =
        platform::Clock::TimePoint(std::chrono::duration_cast<platform::Clock::TimePoint::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < cutoff && ::unlink(e.path().c_str()) != 0) RaiseErrno("remove", e.path());
  }
}

}  // namespace vantor
