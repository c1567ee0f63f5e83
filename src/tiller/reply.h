// The reply constructors at the top of the framework; see tiller/internal/reply.h.
#pragma once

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

}  // namespace tiller
