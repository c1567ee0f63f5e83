// The reply constructors at the top of the framework; see tiller/internal/reply.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/printf/printf.h"
#include "tiller/internal/reply.h"

namespace tiller {

using internal::Bytes;
using internal::FixedReplyFields;
using internal::Key;
using internal::MapReply;
using internal::Payload;
using internal::Reader;
using internal::Reply;

inline Reply RawReply(std::int64_t code) { return Reply::RawReply(code); }

// A reply whose message is text as given (a per-cent sign in it is not a format verb): a
// refused request's, or a failure's whose text is final.
inline Reply TextReply(std::int64_t code, std::string_view text) {
  Reply r(code);
  r.WithHelp(platform::EscapePercent(text));
  return r;
}

}  // namespace tiller
