// The system's structured log: records of a message and sorted key/value attributes.
//
// `Log(message, key, value, ...)` writes one record; "{{key}}" in the message is filled from
// the attribute of that key, which is then not written as a line of its own. `Dbg` and the
// functions made by `NewDebugger` write only in debug mode; a debugger carries fixed
// attributes, above all the "basename" of the file it writes to. Records go to the one
// process-wide `Handler` (see rotated.h), or to standard error when none is installed.
//
// The settings (debug mode, trace level, handler, clock) are process-wide atomics, set at
// start-up; every function here is safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "osprey/value.h"
#include "platform/clock/clock.h"
#include "platform/records/records.h"

namespace osprey {

// Attributes in ascending byte order of their keys.
using Attrs = std::map<std::string, Value>;

// One record. A handler may change `Attr` while it handles the record (holding `mu`
// exclusively); `Text` and `Flush` hold it shared.
struct LogItem {
  Time When;
  Attrs Attr;
  std::string Mesg;
  mutable std::shared_mutex mu;

  // The record's text layout: the head line "- <time>: <message>", one line per attribute
  // in key order, then the "callstack" block.
  std::string Text() const;
  // Writes Text() to fd; returns the error of the first write that fails, else none.
  gavel::Error Flush(int fd) const;
};

// A sink for records. Implementations must accept records from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
  // Several records that belong together (the lines of one failure report), in order: one
  // Emit each unless the handler can do better (files: one write for the records of a file,
  // which stay together).
  virtual void EmitAll(std::span<LogItem* const> items) {
    for (LogItem* item : items) Emit(*item);
  }
  // Releases what the handler holds; records emitted afterwards go to standard error.
  virtual gavel::Error Close() { return {}; }
};

// The logging block of the configuration file.
using LogConfig = platform::LogConfig;

// Debug mode (off at start): Dbg and debuggers write only while it is on.
void Debug(bool on);
bool DebugMode();
// Call-stack level of records (0 at start): 0 none, 1 the logging line, 2 the whole stack.
// Levels above 2 are stored as 2.
void Trace(unsigned level);
unsigned TraceLevel();
// Installs handler (null: records go to standard error) and returns err unchanged, so that
// a handler constructor's two results are handed over in one call.
gavel::Error Setup(std::shared_ptr<Handler> handler, gavel::Error err = {});
std::shared_ptr<Handler> InstalledHandler();

// The clock that stamps records and rotated files; null restores the system clock. Not owned;
// meant for tests, set before records are written.
void SetClock(const platform::Clock* clock);
Time Now();

namespace detail {
// Prepares pairs on top of fixed, fills the message and writes the record.
void Write(std::string_view message, Attrs fixed, std::span<const Value> pairs);
// Makes item the record of message and attrs: the placeholders of message filled from attrs
// (their keys removed), the time and the call stack of its trace level.
void Prepare(LogItem& item, std::string message, Attrs attrs);
// Prepares the record and writes it.
void WritePrepared(std::string message, Attrs attrs);
// Writes prepared records, in order, together: to the installed handler, else to standard
// error.
void WriteItems(std::span<LogItem* const> items);
}  // namespace detail

// Writes one record. pairs alternate key (a text) and value; an odd last element is ignored;
// a key that is not a text is kept under "!BADKEY" and ends the pairs. Never inlined, so that
// the call stack of a record starts at the caller.
template <typename... A>
[[gnu::noinline]] void Log(std::string_view message, const A&... pairs) {
  const std::array<Value, sizeof...(A)> list{Value(pairs)...};
  detail::Write(message, {}, list);
}

// As Log, with the pairs built at run time (key, value, key, value, ...).
[[gnu::noinline]] inline void LogPairs(std::string_view message, std::span<const Value> pairs) {
  detail::Write(message, {}, pairs);
}

// As Log, only in debug mode.
template <typename... A>
[[gnu::noinline]] void Dbg(std::string_view message, const A&... pairs) {
  if (!DebugMode()) return;
  const std::array<Value, sizeof...(A)> list{Value(pairs)...};
  detail::Write(message, {}, list);
}

struct LoggerConfig {
  std::string basename = "log";
  Attrs attrs;
  std::uint8_t trace = 255;  // not set
};
using LoggerOption = std::function<void(LoggerConfig&)>;

// The file the debugger writes to, relative to the log directory.
LoggerOption WithBaseName(std::string name);
// Fixed attributes of every record (replacing "basename" and "trace" of the same key).
LoggerOption WithAttrs(Attrs attrs);
// The call-stack level of every record.
LoggerOption WithTrace(std::uint8_t level);

// A debug-only logger with fixed attributes. Copyable; safe for concurrent use.
class Debugger {
 public:
  explicit Debugger(Attrs fixed) : fixed_(std::move(fixed)) {}
  template <typename... A>
  [[gnu::noinline]] void operator()(std::string_view message, const A&... pairs) const {
    if (!DebugMode()) return;
    const std::array<Value, sizeof...(A)> list{Value(pairs)...};
    detail::Write(message, fixed_, list);
  }
  const Attrs& Fixed() const { return fixed_; }

 private:
  Attrs fixed_;
};

Debugger NewDebugger(const std::vector<LoggerOption>& options);
template <typename... O>
Debugger NewDebugger(O... options) {
  return NewDebugger(std::vector<LoggerOption>{LoggerOption(std::move(options))...});
}

}  // namespace osprey
