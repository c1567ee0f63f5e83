// Test seams for waits of minutes that an end-to-end test of the binary cannot sit out.
#pragma once

#include <cstdlib>

#include "platform/task/periodic.h"

namespace platform {

// The milliseconds in the environment variable `seam`, or `wait` when it is unset or not a
// whole non-negative count. Never set in production.
inline PeriodicTask::Duration SeamWait(const char* seam, PeriodicTask::Duration wait) {
  const char* text = std::getenv(seam);
  if (text == nullptr || *text == '\0') return wait;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 0) return wait;
  return PeriodicTask::Duration(ms);
}

}  // namespace platform
