// Rotated log files: one live file per base name in the log directory.
//
// Each record is appended to the file its "basename" attribute names ("log" when it has
// none), relative to the log directory and never outside it; records handed over together
// (EmitAll) are appended in one write per file. A file that has reached
// `split` bytes after a write is renamed to "<name>.YYYYMMDD_HHMMSS" (with "_N" appended
// when that name is taken within the same second) and handed to a background task, which
// gzips it to "<name>.<stamp>.gz" (level 1) and keeps `keep` - 1 archives per base name.
// Files and sub-directories inside the log directory are opened without following links.
// At most kOpenFiles live files stay open (one per base name, and there may be thousands,
// such as the per-network gateway logs): opening one more closes the one written longest
// ago, which reopens for appending at its next record.
//
// Failures are reported on standard error as "ERROR: osprey: <reason>"; on a permission
// failure the log moves to the temporary directory ($TMPDIR or "/tmp"), whose directory is
// opened without following links.
//
// A handler is safe for concurrent use: one lock serialises the live files; compression
// runs outside it and the hand-over to it never blocks a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "gavel/gavel.h"
#include "osprey/log.h"

namespace osprey {

inline constexpr std::int64_t kDefaultSplit = 10485760;
inline constexpr int kDefaultKeep = 10;
inline constexpr std::size_t kOpenFiles = 64;

// Makes the handler for directory dir (made absolute and created with its parents); split
// <= 0 gives 10 MiB and keep <= 0 gives 10. Returns the handler, or null and the error of
// making the directory. Close() finishes the rotated files already handed over, then stops
// the background task; the destructor closes too.
std::pair<std::shared_ptr<Handler>, gavel::Error> RotatedHandler(const std::string& dir,
                                                                 std::int64_t split, int keep);

// The handler the log moves to on a permission failure: default split and keep in $TMPDIR
// (or "/tmp"), whose directory must not be a link.
std::pair<std::shared_ptr<Handler>, gavel::Error> TempRotatedHandler();

}  // namespace osprey
