// The chunked upload handler: a client sends a file in numbered chunks over plain HTTP
// requests, resumes after an interruption by asking which chunk is missing, and may confirm
// the finished file by its MD5. Requests are read as multipart forms (the part "file"),
// octet streams (the body) or plain forms (the field "file", or none for a status query);
// the body is streamed to disk, never held whole. Answers are Reply objects, always with
// HTTP status 200.
//
// Thread-safety: a Handler is configured (WithLogger, OnBeforeUpload, OnAfterUpload) before
// it is mounted and only read afterwards; ServeHTTP may then run on any number of threads.
// The hooks are called on the request's thread and must allow parallel calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "ferry/config.h"
#include "ferry/store.h"
#include "gavel/gavel.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace ferry {

// The handler's own JSON answer: {"data", "mesg", "code"} in this order; "data" is left out
// when absent, "mesg" is always written.
struct Reply {
  int code = 0;
  std::string mesg;
  std::optional<platform::Json> data;

  // "HTTP/<code> <mesg>".
  std::string Error() const;
  // Sets Content-Type "application/json" and writes the object and a line feed, with <, >
  // and & escaped. The status is never set. Throws what the writer's Write throws.
  void Emit(platform::http::ResponseWriter& w) const;
};

// What a refusal raises inside the handler; the finisher answers its reply.
class RaisedReply : public std::exception {
 public:
  explicit RaisedReply(Reply r) : reply_(std::move(r)), text_(reply_.Error()) {}
  const Reply& reply() const { return reply_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Reply reply_;
  std::string text_;
};

// Runs after the arguments are read, with the request's token (which it may replace); an
// error refuses the request with 403 and the error's text.
using BeforeUpload =
    std::function<gavel::Error(std::string& token, platform::http::Request& request)>;
// Runs before a reply other than 100 or 404 is written, with the stored name (the upload
// name, or token/name when Iso is set). Its reply is written instead; none writes nothing
// (the hook has answered).
using AfterUpload = std::function<std::optional<Reply>(
    const std::string& stored_name, const Reply& reply, platform::http::ResponseWriter& w)>;

// Seams for tests: the wait between looks for a joined file and the rate-control clock.
struct HandlerOptions {
  ChunkStore::Pause pause;
  RateCtl::Clock clock;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Replaces the log function: each text is formatted, given a final line feed when the
  // format has none, and passed whole.
  void WithLogger(std::function<void(std::string_view)> sink);
  void OnBeforeUpload(BeforeUpload hook) { auth_ = std::move(hook); }
  void OnAfterUpload(AfterUpload hook) { done_ = std::move(hook); }

  // Serves one request of any method.
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // A handler for a multiplexer; it holds this handler alive.
  platform::http::Handler AsHandler() const;

  const Config& config() const { return cfg_; }
  // The rate-control janitor (store.h), null when Conns is 0 or less; the handler owns it
  // and whoever starts it stops it.
  platform::PeriodicTask* RateJanitor() const { return rate_ ? &rate_->Janitor() : nullptr; }

  template <typename... A>
  void Logf(std::string_view format, const A&... args) const {
    std::string text = platform::Sprintf(format, args...);
    if (text.empty() || text.back() != '\n') text += '\n';
    log_(text);
  }

 private:
  friend std::shared_ptr<Handler> NewHandler(const Config*, gavel::Error*, HandlerOptions);
  Handler(Config cfg, HandlerOptions options);

  UploadArgs ReadArgs(platform::http::Request& r) const;
  // The request from its arguments to the chunk store's answer; refusals are raised.
  Reply Run(platform::http::Request& r, std::string token, std::string* stored_name) const;

  Config cfg_;
  std::function<void(std::string_view)> log_;
  BeforeUpload auth_;
  AfterUpload done_;
  std::unique_ptr<RateCtl> rate_;  // null when Conns is 0 or less
  ChunkStore store_;
};

// Builds a handler over cfg (DefaultConfig() when null): creates the Queue and Store
// directories with their parents and, when Conns is above 0, the rate control (its janitor
// stopped). Uploads are joined by the merge task (store.h MergeWorker), which the caller
// starts. Returns null and sets *err when a directory is empty or cannot be created.
std::shared_ptr<Handler> NewHandler(const Config* cfg, gavel::Error* err,
                                    HandlerOptions options = {});

}  // namespace ferry
