/*
 * Holds the process-wide state of the request road: the panic logger, the global actions and two
 * switches. The logger is swapped under a mutex, the action list is replaced as a whole snapshot,
 * and the switches are plain atomics.
 */
#include "tiller/road.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/snapshot.h"

namespace tiller {

namespace {

void DefaultPanicLogger(const std::string& message, const std::vector<std::string>& lines) {
  std::string text = message;
  text += '\n';
  for (const std::string& line : lines) {
    text += "- ";
    text += line;
    text += '\n';
  }
  // The report is assembled first and written in one call, so that other writers to the stream do
  // not split it.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Loggers {
  std::mutex mu;
  std::shared_ptr<const PanicLogger> logger;
};
Loggers& TheLoggers() {
  static Loggers l;
  return l;
}

struct Globals {
  std::mutex writers;  // orders concurrent additions among themselves
  platform::Snapshot<std::vector<Action>> list{std::make_shared<std::vector<Action>>()};
};
Globals& TheGlobals() {
  static Globals g;
  return g;
}

std::atomic<bool> panic_detail{false};
std::atomic<bool> raw_body{false};

}  // namespace

Panic Panic::Current() {
  Panic p;
  // Keeping the exception pointer lets the exception outlive the catch block.
  p.exception = std::current_exception();
  const gavel::Error err = gavel::ErrorOf(p.exception);
  p.text = err.Text();
  p.stack = err.RaisePoint();
  if (!p.stack) p.stack = gavel::Stack::Capture();
  return p;
}

void WithPanicLogger(PanicLogger logger) {
  // An empty function is stored as null, which LogPanic takes as the default logger.
  auto next = logger ? std::make_shared<const PanicLogger>(std::move(logger)) : nullptr;
  Loggers& l = TheLoggers();
  const std::lock_guard lock(l.mu);
  l.logger = std::move(next);
}

void LogPanic(const std::string& message, const std::vector<std::string>& lines) {
  std::shared_ptr<const PanicLogger> logger;
  {
    Loggers& l = TheLoggers();
    const std::lock_guard lock(l.mu);
    // Only the pointer is copied under the lock. The logger runs after its release, so it may call
    // WithPanicLogger itself, and a logger replaced meanwhile stays alive until its call ends.
    logger = l.logger;
  }
  if (logger) {
    (*logger)(message, lines);
  } else {
    DefaultPanicLogger(message, lines);
  }
}

std::vector<Action> GlobalActions() { return *GlobalActionList(); }

std::shared_ptr<const std::vector<Action>> GlobalActionList() { return TheGlobals().list.Load(); }

void AddGlobalAction(Action action) {
  Globals& g = TheGlobals();
  // Without this lock two additions could copy the same list and one would be lost. Readers
  // holding the old list are unaffected.
  const std::lock_guard lock(g.writers);
  auto next = std::make_shared<std::vector<Action>>(*g.list.Load());
  next->push_back(std::move(action));
  g.list.Store(std::move(next));
}

void SetPanicDetail(bool on) { panic_detail.store(on); }
// Relaxed order is enough because the flag publishes no other data.
bool PanicDetail() { return panic_detail.load(std::memory_order_relaxed); }
void SetRawBody(bool on) { raw_body.store(on); }
bool RawBody() { return raw_body.load(std::memory_order_relaxed); }

}  // namespace tiller
