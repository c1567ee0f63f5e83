// What tests and load drivers read of a running process from /proc: its resident memory, its
// CPU time and how often its program file is mapped. Pure reads; safe for concurrent use.
// PeakRss samples the resident memory on a thread of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace support {

// The resident memory of process pid in KiB, -1 when it cannot be read.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The highest resident memory of process pid (KiB), sampled every 20 ms from construction
// until Stop. One owner; Peak may be read from any thread.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : peak_(RssKiB(pid)), sampler_([this, pid](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), RssKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  long Peak() const { return peak_.load(); }
  // Stops sampling and returns the peak.
  long Stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_;
  std::jthread sampler_;
};

// The CPU time process pid has used so far (user and system, all its threads) in seconds, -1
// when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, then 10 fields up to utime (field 14) and stime (field 15).
  std::istringstream rest(stat.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;
  long utime = 0;
  long stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many mappings of its own program file process pid has. The symboliser of call stacks
// maps parts of the file when it is made, so a second symboliser shows as more mappings.
inline int ProgramMappings(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string exe = " " + std::filesystem::read_symlink(proc + "/exe").string();
  std::ifstream maps(proc + "/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(exe)) ++n;
  return n;
}

}  // namespace support
