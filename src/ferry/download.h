// Pieces of the download side of the upload store: resolving a requested name inside the
// store, the attachment download of one stored file, and the janitor that removes files a
// day old from the store's top level. Stateless functions are safe from any thread; the
// janitor owns one task.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/mux.h"

namespace ferry {

// The path of name inside store (joined and cleaned lexically), or none when the cleaned
// path leaves the store or name holds a NUL (which a C path would cut short).
std::optional<std::string> ResolveInStore(std::string_view store, std::string_view name);

// The Content-Disposition of an attachment download: "attachment; filename=" and the last
// element of name, with CR, LF and double quotes left out so that the value can neither end
// the header nor the parameter early.
std::string AttachmentDisposition(std::string_view name);

// The attachment download over store: the name is the request path with its first "/fdl/"
// removed; a name outside the store, missing or unreadable answers 404 "file not found"; a
// read failure answers 500 with its text unless part of the body went out already.
platform::http::Handler AttachmentHandler(std::string store);

// One janitor pass: removes every top-level entry of store that is not a directory (a
// symbolic link counts as itself) whose modification time lies 24 hours or more before now.
// Failures on single entries are ignored; returns how many entries were removed.
int SweepStore(const std::string& store, std::chrono::system_clock::time_point now);

// Runs SweepStore at once and then every hour until destroyed; a failing pass is reported
// through gavel's report writer and the next one runs as planned. clock gives "now" (the
// system clock by default).
class StoreJanitor {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::hours kEvery{1};
  static constexpr std::chrono::hours kAge{24};

  explicit StoreJanitor(std::string store, Clock clock = nullptr);
  ~StoreJanitor();
  StoreJanitor(const StoreJanitor&) = delete;
  StoreJanitor& operator=(const StoreJanitor&) = delete;

  // Passes completed so far.
  int Passes() const { return passes_.load(); }

 private:
  std::string store_;
  Clock clock_;
  std::atomic<int> passes_{0};
  std::jthread task_;
};

}  // namespace ferry
