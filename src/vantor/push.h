// The push queue of network transfers to other servers: a folder of push files (the
// configured `back_dir`), each holding a package, its target server and its new owner.
//
// A transfer writes its file under a ".wip" name, which the pusher never takes, and gives it
// its final name once the networks are gone here. The pusher task delivers every other file
// to its target's "/api/net/restore" once a minute, in name order, and moves it into done/
// or, when anything failed, into err/, where it may be the only copy of its networks; it is
// never retried. The cleaner task removes files of done/ and err/ 30 days after their last
// modification (a move keeps it). No file ever replaces another: a taken name gives way to
// the first free "<stem>-N<extension>".
//
// Thread-safety: QueuePush and MoveNoReplace may be called by any number of threads at
// once; a DataPusher belongs to its owner thread (its tasks run on threads of their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "platform/clock/clock.h"
#include "platform/task/periodic.h"
#include "shared/node.h"
#include "vantor/back.h"

namespace vantor {

// One push file.
struct pushData {
  std::string Target;  // base address of the receiving server
  backPackage Data;
  std::uint64_t Owner = 0;  // the new owner's account number

  // {"target", "data", "owner"}.
  platform::Json ToJson(const shared::UserInfoLookup& users = {}) const;
  // Reads the three keys (others ignored, missing ones zero); the decoder's error, the
  // record unchanged. The package is read as backPackage::FromJson reads it.
  gavel::Error FromJson(const platform::Json& doc,
                        platform::JsonOrigin from = platform::JsonOrigin::kOutside);
};

// What a push needs of the service.
struct PushEnv {
  // The maintenance token; raises while there is none.
  std::function<std::string()> opsToken;
  // A token of this service exchanged for one of the central service; raises on failure.
  std::function<std::string(std::string_view)> atriumToken;
};
// The running service's: tilleraux::OpsToken and atrium::getATRIUMToken.
PushEnv SharedPushEnv();

// Delivers data to its target: logs in there ("/api/login" with the central token of the
// maintenance token and app "vantor") and posts the package to "/api/net/restore" for the
// owner. Raises on any failure; the texts name the target, never a URL's query.
void Push(const pushData& data, const PushEnv& env);

// Writes data (with the owners' names from users) as the push file "<number>.json" of dir,
// <number> being its first network's identifier without "B:": first under the ".wip" name,
// created afresh and synced, then runs commit, then gives the file its final name. When
// writing or commit fails, the ".wip" file stays and the failure passes on. Returns the
// final path. Raises for a package without networks or whose first identifier cannot name
// a file, and, before anything is written, the reply 400 when the target would refuse the
// package (CheckImportable, or a restore form past the target's bound of form bodies).
std::filesystem::path QueuePush(const std::filesystem::path& dir, const pushData& data,
                                const shared::UserInfoLookup& users,
                                const std::function<void()>& commit);

// Moves file into folder (created with its parents when missing) under the file's name or,
// when that is taken, the first free "<stem>-N<extension>"; the file keeps its times.
// Returns the new path. Raises on failure.
std::filesystem::path MoveNoReplace(const std::filesystem::path& file,
                                    const std::filesystem::path& folder);

// The pusher and its cleaner, built stopped.
class DataPusher {
 public:
  static constexpr std::chrono::seconds kPushEvery{60};
  static constexpr std::chrono::hours kCleanEvery{1};
  static constexpr std::chrono::seconds kKeep{2'592'000};  // 30 days

  // dir is the push queue; clock dates the cleaner's cut-off and must outlive the pusher.
  DataPusher(std::filesystem::path dir, PushEnv env,
             const platform::Clock& clock = platform::SystemClock());
  DataPusher(const DataPusher&) = delete;
  DataPusher& operator=(const DataPusher&) = delete;

  // Starts the cleaner, then the pusher: each waits its period before its first pass.
  void Start();
  void Stop();

  // One pass: pushes every file of the queue that is not a folder and whose name does not
  // end in ".wip", in name order. Raises when the folder cannot be listed or a file cannot
  // be moved.
  void Pass();
  // Pushes one file of the queue and moves it into done/ or, logging "推送数据失败",
  // into err/. Raises only when the move fails.
  void pushFile(const std::string& name);
  // One cleaning: err/, then done/, each on its own (a failure is reported and ends that
  // folder's cleaning only).
  void pushFileClean();

  platform::PeriodicTask& Pusher() { return pusher_; }
  platform::PeriodicTask& Cleaner() { return cleaner_; }

 private:
  void Clean(const std::filesystem::path& folder);

  const std::filesystem::path dir_;
  const PushEnv env_;
  const platform::Clock& clock_;
  platform::PeriodicTask cleaner_;
  platform::PeriodicTask pusher_;
};

}  // namespace vantor
