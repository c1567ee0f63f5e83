// One verb of an endpoint: its declared parameters, action chain, example replies, help,
// tags and admission rules, and the steps of the request road that belong to a handler
// (validation, the action chain, the mock reply and the answer to a raised failure).
//
// A handler is built once during initialisation with New/GET and the With* calls (which
// return the handler, so declarations chain: `GET()->WithParams(...)->WithActions(...)`)
// and only read afterwards: any number of requests may run it at once. WithParams raises
// "duplicated param: <name>" for a name declared twice. The road's steps never raise
// themselves; actions and parameter checks may, and the endpoint's recovery answers that.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/printf/printf.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "tiller/arg/args.h"
#include "tiller/netrange.h"
#include "tiller/param/param.h"
#include "tiller/ratelimit.h"
#include "tiller/reply.h"
#include "tiller/road.h"
#include "tiller/spec.h"

namespace tiller::handler {

class Handler;
using HandlerPtr = std::shared_ptr<Handler>;

// Admission by caller address: the range (none: every caller) and whether X-Forwarded-For
// is consulted.
struct AccessControl {
  std::shared_ptr<const NetRange> nr;
  bool xff = false;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Use New or GET; a handler lives in a shared_ptr.
  explicit Handler(std::string verb);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  template <typename... P>
  HandlerPtr WithParams(P... params) {
    return WithParamList({param::ParamPtr(std::move(params))...});
  }
  HandlerPtr WithParamList(std::vector<param::ParamPtr> params);
  // Replaces the tags by those of the (category, value) pairs; categories in normal form.
  HandlerPtr WithTags(const std::vector<std::pair<std::string, std::string>>& pairs);
  template <typename... A>
  HandlerPtr WithActions(A... actions) {
    return WithActionList({Action(std::move(actions))...});
  }
  HandlerPtr WithActionList(std::vector<Action> actions);
  template <typename... R>
  HandlerPtr WithReplySpec(const R&... replies) {
    return WithReplySpecList({Reply(replies)...});
  }
  HandlerPtr WithReplySpecList(std::vector<Reply> replies);
  template <typename... A>
  HandlerPtr WithHelp(std::string format, const A&... args) {
    return WithHelpArgs(std::move(format), {platform::Arg(args)...});
  }
  HandlerPtr WithHelpArgs(std::string format, std::vector<platform::Arg> args);
  HandlerPtr WithAccessControl(std::shared_ptr<const NetRange> range, bool xff);
  // Admits at most `rate` requests per second with bursts of `burst` (one token each).
  HandlerPtr WithRateLimit(double rate, double burst);
  HandlerPtr WithRawReply(bool raw = true);
  HandlerPtr WithPanicHandler(PanicHandler errh);
  // Leaves the handler out of the manifest.
  HandlerPtr Hidden();

  // The help text formatted with its arguments (through printer when given), as paragraphs.
  std::vector<std::string> Help(const platform::Printer* printer) const;
  const std::string& Method() const { return verb_; }
  bool IsHidden() const { return hide_; }
  bool IsRaw() const { return rawr_; }
  const std::vector<Reply>& ReplySpec() const { return spec_; }
  const TagMap& Tags() const { return tags_; }
  const std::map<std::string, param::ParamPtr, std::less<>>& Params() const { return pars_; }
  // The parameters' descriptions, sorted by lower-cased name.
  std::vector<tiller::ParamSpec> ParamSpec(const platform::Printer* printer) const;

  // True when the handler has no access range or the request passes it.
  bool IsRemoteAllowed(const platform::http::Request& r) const;
  // False without a limiter; else takes a token and is true when none was left.
  bool IsRateLimited() const;

  // Parses every declared parameter out of values into bag (each one's name is removed from
  // values; what is left becomes the bag's extras). Returns the messages of the first
  // parameter that fails, or none.
  std::vector<param::ParametricMessage> ValidateArgs(param::RawValues& values,
                                                     arg::Args& bag) const;
  // What differs between the chains of one request: the global actions answer in the
  // request's language and in each reply's own form; the handler's actions in the language
  // of the bag at hand and in the handler's form.
  struct ChainStyle {
    const platform::Printer* printer = nullptr;  // null: the printer of the bag at hand
    std::optional<bool> raw;                     // the form replies are sent in; none: their own
  };
  // How a chain ended: every action handed the bag on (then bag is the last one), or one
  // answered (reply is what was sent; none when the action answered by itself).
  struct ChainEnd {
    bool handedOn = false;
    arg::Args* bag = nullptr;
    std::optional<Reply> reply;
  };
  // Runs actions in order from bag: the one loop of the road. A reply is localised and sent
  // (a 501 as mock data), an error is sent as a 500 with its text.
  ChainEnd RunChain(const std::vector<Action>& actions, arg::Args& bag,
                    platform::http::ResponseWriter& w, platform::http::Request& r,
                    ChainStyle style) const;
  // Runs the handler's own actions; returns the reply that was sent, or none when an action
  // answered by itself.
  std::optional<Reply> Exec(arg::Args& bag, platform::http::ResponseWriter& w,
                            platform::http::Request& r) const;
  // Sends reply: a 501 as mock data (TryServeMock), anything else as it is.
  void Send(platform::http::ResponseWriter& w, Reply& reply) const;
  // Sends the first example reply as mock data in place of reply (a 501), or reply itself
  // when there are no examples.
  void TryServeMock(platform::http::ResponseWriter& w, const Reply& reply) const;
  // Reports the raised failure to the panic logger and answers it with the panic handler;
  // returns the reply sent.
  Reply HandlePanic(platform::http::ResponseWriter& w, const Panic& value) const;

 private:
  HandlerPtr Self() { return shared_from_this(); }

  PanicHandler errh_;
  std::map<std::string, param::ParamPtr, std::less<>> pars_;
  TagMap tags_;
  std::string help_;
  std::string verb_;
  std::vector<platform::Arg> harg_;
  std::vector<Action> exec_;
  std::vector<Reply> spec_;
  bool hide_ = false;
  std::shared_ptr<TokenBucket> rate_;
  bool rawr_ = false;
  AccessControl acl_;
};

// A new handler for the verb ("GET", "POST", ... or "*") with the panic handler
// ApiPanicHandler and no parameters.
HandlerPtr New(std::string_view verb);
inline HandlerPtr GET() { return New("GET"); }

// The panic handler of every handler of the program: a 500 reply with the fixed message in
// the language of the response's Content-Language; returns the reply it sent.
Reply ApiPanicHandler(platform::http::ResponseWriter& w, const Panic& value);

}  // namespace tiller::handler
