// The name of a background thread, as the kernel shows it (/proc/PID/task/TID/comm), so that
// the threads of a running service can be listed by the task they run. Header-only, so that
// the I/O layers name their threads without linking the task package.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace platform {

// Names the calling thread (the first 15 bytes: the kernel's limit).
inline void NameThisThread(std::string_view name) {
  const std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace platform
