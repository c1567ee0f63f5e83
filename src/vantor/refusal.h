// The reply of a refused request: its message is the text as given (a per-cent sign in it is
// not a format verb).
#pragma once

#include <cstdint>
#include <string>

#include "base/printf/printf.h"
#include "tiller/reply.h"

namespace vantor {

inline tiller::Reply Refusal(std::int64_t code, const std::string& text) {
  tiller::Reply r(code);
  r.WithHelp(platform::EscapePercent(text));
  return r;
}

}  // namespace vantor
