// What the request road shares between endpoints: the result type of actions, the raised
// value a panic handler answers, the process-wide panic logger, the global action list and
// the two switches of the road.
//
// Settings here are made during start-up, before the server accepts requests; the panic
// logger may be replaced later (atomically, under a lock). The road takes one shared snapshot
// of the global action list per request, under its read lock, without copying the actions
// (GlobalActionList); an addition replaces the snapshot. Nothing here raises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gavel/gavel.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "tiller/arg/args.h"
#include "tiller/reply.h"

namespace tiller {

// The action answered the request itself; the chain stops.
struct Done {};

// What an action returns: Done, the argument bag (the chain goes on with it), a Reply (it is
// sent; the chain stops) or an error (a 500 reply with its text is sent). An empty error is
// Done, as a returned "no error" means the action has answered.
class ActionResult {
 public:
  ActionResult(Done) {}                       // NOLINT: implicit, so actions read naturally
  ActionResult(arg::Args& bag) : v_(&bag) {}  // NOLINT
  ActionResult(Reply reply) : v_(std::move(reply)) {}  // NOLINT
  ActionResult(gavel::Error err) {                     // NOLINT
    if (err) v_ = std::move(err);
  }

  bool IsDone() const { return std::holds_alternative<Done>(v_); }
  // The bag handed on, or null.
  arg::Args* Bag() const {
    auto* b = std::get_if<arg::Args*>(&v_);
    return b ? *b : nullptr;
  }
  Reply* GetReply() { return std::get_if<Reply>(&v_); }
  const gavel::Error* GetError() const { return std::get_if<gavel::Error>(&v_); }

 private:
  std::variant<Done, arg::Args*, Reply, gavel::Error> v_;
};

using Action = std::function<ActionResult(arg::Args&, platform::http::ResponseWriter&,
                                          platform::http::Request&)>;

// A failure raised inside the road: its text ("%v" of the value) and the call stack of the
// point where it was raised (for a gavel::Failure) or caught (anything else).
struct Panic {
  std::string text;
  std::shared_ptr<const gavel::Stack> stack;
  std::exception_ptr exception;

  // The panic of the exception being handled; call inside a catch block.
  static Panic Current();
};

// Answers a raised failure on w; returns the reply it sent.
using PanicHandler = std::function<Reply(platform::http::ResponseWriter&, const Panic&)>;

// Receives the text of a raised failure and its call-stack lines.
using PanicLogger = std::function<void(const std::string&, const std::vector<std::string>&)>;

// Installs the panic logger; null restores the default, which writes the message as one line
// to standard error and then each stack line as "- " and the line. Thread-safe.
void WithPanicLogger(PanicLogger logger);
// Hands a report to the installed panic logger.
void LogPanic(const std::string& message, const std::vector<std::string>& lines);

// The global actions, run before every handler's own (through the handler's one action loop):
// a copy taken under the read lock.
std::vector<Action> GlobalActions();
// Appends an action to the global list (start-up only, although it is locked).
void AddGlobalAction(Action action);
// The list as the road reads it: one shared snapshot, no copy of the actions.
std::shared_ptr<const std::vector<Action>> GlobalActionList();

// When on, the 500 reply of ApiPanicHandler carries the raised value's text as its data.
void SetPanicDetail(bool on);
bool PanicDetail();
// When on, JSON request bodies are left unread for every endpoint.
void SetRawBody(bool on);
bool RawBody();

}  // namespace tiller
