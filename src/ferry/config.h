// Settings of the chunked upload handler and of its chunk store. A Config is a plain value:
// the handler keeps its own copy and only reads it, so it is safe to share across requests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace ferry {

struct Config {
  std::string Queue;       // root of the per-token work directories that hold chunks
  std::string Store;       // root of the stored files
  std::int64_t Limit = 0;  // largest stored file in bytes; 0 admits no file with content
  std::int64_t Chunk = 0;  // largest chunk; above 0 it also caps the body at Chunk + 2048
                           // (else Limit + 2048 does)
  std::int64_t Conns = 0;  // requests of one token running at once; 0 or less: unlimited
  bool CORS = false;       // add CORS headers and answer OPTIONS
  bool Iso = false;        // file stored files under a sub-directory named by the token
  bool Check = false;      // every request must carry "md5"
  bool Verify = false;     // a joined file waits for an MD5 confirmation before it is stored
};

// The settings used when no Config is given: the work and store directories under
// "$TMPDIR/ferry" ("/tmp" when TMPDIR is unset or empty), Limit 1 MiB, CORS on.
Config DefaultConfig();

// Bytes of the request body allowed on top of the chunk (multipart framing, form fields).
inline constexpr std::int64_t kBodySlack = 2048;

// The request body cap: Chunk + 2048, or Limit + 2048 when Chunk is 0 or less (a chunk is
// then a whole file, and no file may pass Limit). Without a cap a request could stream any
// amount to disk before a single check runs; no chunk-size refusal comes with it.
inline std::int64_t BodyCap(const Config& c) {
  const std::int64_t chunk = c.Chunk > 0 ? c.Chunk : std::max<std::int64_t>(c.Limit, 0);
  return chunk > INT64_MAX - kBodySlack ? INT64_MAX : chunk + kBodySlack;
}

}  // namespace ferry
