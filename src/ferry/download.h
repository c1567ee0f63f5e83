// Pieces of the download side of the upload store: resolving a requested name inside the
// store, the attachment download of one stored file, and the janitor that removes files a
// day old from the store's top level. Stateless functions are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/http/mux.h"
#include "platform/task/periodic.h"

namespace ferry {

// The path of name inside store (joined and cleaned lexically), or none when the cleaned
// path leaves the store or name holds a NUL (which a C path would cut short).
std::optional<std::string> ResolveInStore(std::string_view store, std::string_view name);

// The Content-Disposition of an attachment download: "attachment; filename=" and the last
// element of name, with CR, LF and double quotes left out so that the value can neither end
// the header nor the parameter early.
std::string AttachmentDisposition(std::string_view name);

// The attachment download over store: the name is the request path with its first "/fdl/"
// removed; a name outside the store, missing, unreadable or not naming a file (the store or
// one of its directories) answers 404 "file not found"; a read failure answers 500 with the
// requested name and the failure's text (no path of the server) unless part of the body went
// out already.
platform::http::Handler AttachmentHandler(std::string store);

// One janitor pass: removes every top-level entry of store that is not a directory (a
// symbolic link counts as itself) whose modification time lies 24 hours or more before now.
// Failures on single entries are ignored; returns how many entries were removed.
int SweepStore(const std::string& store, platform::Clock::TimePoint now);

// The upload-store janitor "upload-janitor", built stopped: SweepStore at its start and then
// every hour; a failing pass is reported through gavel's report writer and the next one runs
// as planned. Whoever starts it owns it and stops it; clock must outlive it.
inline constexpr std::chrono::hours kStoreSweepEvery{1};
inline constexpr std::chrono::hours kStoreAge{24};
std::unique_ptr<platform::PeriodicTask> NewStoreJanitor(
    std::string store, const platform::Clock& clock = platform::SystemClock());

}  // namespace ferry
