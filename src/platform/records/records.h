// Plain settings records that the configuration fills and the framework, the logger and the
// API-call records read. No behaviour, no dependencies: they sit below every package that
// shares them, so that reading the configuration needs none of those packages.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The service's own description: the fixed reply fields and the API-call records carry it.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

// The `logging` block: rotated log files, debug mode and the call-stack level of records.
struct LogConfig {
  std::string Path;
  std::int64_t Split = 0;
  int Keep = 0;
  bool Debug = false;
  std::uint8_t Trace = 0;
};

}  // namespace platform
