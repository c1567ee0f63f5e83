// The local run command as a developer meets it: a port that another process listens on is
// refused before anything is built or written in the run's directory.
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

}  // namespace
}  // namespace e2e
