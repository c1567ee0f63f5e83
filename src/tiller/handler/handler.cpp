/*
 * Builds up an endpoint's handler for one verb and runs it: admission checks, validation of
 * parameters into the argument bag, the chain of actions and the reply. The With* calls configure
 * the handler before it serves; after that, ValidateArgs fills the bag and Exec passes it through
 * RunChain, where an action may finish the response, hand on a bag, or end the chain with a reply
 * or an error. A 501 reply is turned into a mock answer when example replies are declared.
 * HandlePanic logs a raised failure and lets the configured panic handler answer it.
 */
#include "tiller/handler/handler.h"

#include <algorithm>
#include <cctype>

#include "base/text/ascii.h"
#include "tiller/internal/lang.h"

namespace tiller::handler {

namespace {

// A bag without a printer leaves the reply's own localizer untouched.
void Localize(Reply& reply, const arg::Args& bag) {
  if (const platform::Printer* p = bag.Localizer()) reply.WithLocalizer(*p);
}

}  // namespace

Handler::Handler(std::string verb) : errh_(ApiPanicHandler), verb_(std::move(verb)) {}

HandlerPtr New(std::string_view verb) { return std::make_shared<Handler>(std::string(verb)); }

// Adds to the parameters of earlier calls, unlike the tag, action and reply lists, which are
// replaced. A duplicate name raises, and parameters placed before it in the list stay registered.
HandlerPtr Handler::WithParamList(std::vector<param::ParamPtr> params) {
  for (param::ParamPtr& p : params) {
    if (!p) continue;
    // Copied out first, because p is moved into the map below while the name is still needed as
    // its key.
    const std::string name = p->Name();
    if (pars_.contains(name)) gavel::Raise("duplicated param: " + name);
    pars_.emplace(name, std::move(p));
  }
  return Self();
}

HandlerPtr Handler::WithTags(const std::vector<std::pair<std::string, std::string>>& pairs) {
  TagMap tags;
  // Values of one category gather in order: (a, 1), (a, 2) become a with [1, 2].
  for (const auto& [category, value] : pairs) tags[Key(category)].push_back(value);
  tags_ = std::move(tags);
  return Self();
}

HandlerPtr Handler::WithActionList(std::vector<Action> actions) {
  exec_ = std::move(actions);
  return Self();
}

HandlerPtr Handler::WithReplySpecList(std::vector<Reply> replies) {
  spec_ = std::move(replies);
  return Self();
}

HandlerPtr Handler::WithHelpArgs(std::string format, std::vector<platform::Arg> args) {
  help_ = std::move(format);
  harg_ = std::move(args);
  return Self();
}

HandlerPtr Handler::WithAccessControl(std::shared_ptr<const NetRange> range, bool xff) {
  acl_ = AccessControl{std::move(range), xff};
  return Self();
}

HandlerPtr Handler::WithRateLimit(double rate, double burst) {
  // One bucket serves all requests to this handler, and calling this again starts a new one.
  rate_ = std::make_shared<TokenBucket>(rate, burst);
  return Self();
}

HandlerPtr Handler::WithRawReply(bool raw) {
  rawr_ = raw;
  return Self();
}

HandlerPtr Handler::WithPanicHandler(PanicHandler errh) {
  // Keeps errh_ callable: an empty std::function would throw when HandlePanic calls it.
  errh_ = errh ? std::move(errh) : PanicHandler(ApiPanicHandler);
  return Self();
}

HandlerPtr Handler::Hidden() {
  hide_ = true;
  return Self();
}

std::vector<std::string> Handler::Help(const platform::Printer* printer) const {
  const std::string text = printer ? printer->Format(help_, harg_) : platform::Format(help_, harg_);
  return internal::Segment(text);
}

std::vector<tiller::ParamSpec> Handler::ParamSpec(const platform::Printer* printer) const {
  std::vector<tiller::ParamSpec> out;
  out.reserve(pars_.size());
  for (const auto& [name, p] : pars_) {
    tiller::ParamSpec s;
    s.Default = p->Default();
    s.Name = p->Name();
    s.Type = std::string(p->Type());
    s.Rules = p->Rules(printer);
    s.Help = p->Help(printer);
    s.Required = p->Required();
    out.push_back(std::move(s));
  }
  // Sorts without regard to case, so "b", "A" come out as "A", "b"; names equal but for case keep
  // the order of pars_.
  std::stable_sort(out.begin(), out.end(),
                   [](const tiller::ParamSpec& a, const tiller::ParamSpec& b) {
                     return platform::text::AsciiLower(a.Name) < platform::text::AsciiLower(b.Name);
                   });
  return out;
}

// Without a configured range every address is admitted.
bool Handler::IsRemoteAllowed(const platform::http::Request& r) const {
  return !acl_.nr || acl_.nr->IsTrustedRequest(r, acl_.xff);
}

bool Handler::IsRateLimited() const { return rate_ && !rate_->Allow(); }

// Stops at the first parameter with messages; the bag then keeps the values set so far and gets no
// extras. On success, values is moved from and must not be read by the caller.
std::vector<param::ParametricMessage> Handler::ValidateArgs(param::RawValues& values,
                                                            arg::Args& bag) const {
  for (const auto& [name, p] : pars_) {
    param::ParseResult res = p->Parse(values);
    if (!res.messages.empty()) return std::move(res.messages);
    if (!res.values.empty()) bag.Set(name, std::move(res.values));
    // Claimed names leave the raw values even when parsing gave none, so what remains is the
    // extras: with one parameter id, the input id and debug leaves only debug.
    values.erase(name);
  }
  bag.SetExtras(std::move(values));
  return {};
}

// Runs the actions in order, each with the bag handed on by the one before. The result says
// whether the last action still handed on a bag, in which case nothing has been sent here and the
// caller must answer.
Handler::ChainEnd Handler::RunChain(const std::vector<Action>& actions, arg::Args& first,
                                    platform::http::ResponseWriter& w, platform::http::Request& r,
                                    ChainStyle style) const {
  arg::Args* bag = &first;
  const auto localize = [&](Reply& rep) {
    if (style.printer != nullptr) {
      rep.WithLocalizer(*style.printer);
    } else {
      Localize(rep, *bag);
    }
  };
  for (const Action& action : actions) {
    ActionResult res = action(*bag, w, r);
    if (res.IsDone()) return {};
    if (arg::Args* next = res.Bag()) {
      bag = next;
      continue;
    }
    if (Reply* rep = res.GetReply()) {
      localize(*rep);
      // The style decides the raw form over the action's own choice, except for 501, where a mock
      // takes its form from the declared example.
      if (style.raw && rep->Code != 501) rep->Raw = *style.raw;
      Send(w, *rep);
      return {false, bag, std::move(*rep)};
    }
    Reply rep = TextReply(500, res.GetError()->Text());
    localize(rep);
    rep.Emit(w);
    return {false, bag, std::move(rep)};
  }
  return {true, bag, std::nullopt};
}

// Replies returned from here have already been sent, so the caller must not emit them again. After
// a mock answer the returned reply is still the 501, not the mock.
std::optional<Reply> Handler::Exec(arg::Args& first, platform::http::ResponseWriter& w,
                                   platform::http::Request& r) const {
  if (exec_.empty()) {
    Reply rep = rawr_ ? Reply::RawReply(501) : Reply(501);
    rep.WithHelp("Not Implemented");
    Localize(rep, first);
    TryServeMock(w, rep);
    return rep;
  }
  // With no printer in the style, each reply is localized by the bag current at that step.
  ChainEnd end = RunChain(exec_, first, w, r, ChainStyle{nullptr, rawr_});
  // When the chain ended by itself, an absent reply means that an action declared the response
  // done.
  if (!end.handedOn) return std::move(end.reply);
  Reply rep = TextReply(500, "action chain broken");
  Localize(rep, *end.bag);
  rep.Emit(w);
  return rep;
}

void Handler::Send(platform::http::ResponseWriter& w, Reply& reply) const {
  if (reply.Code == 501) {
    TryServeMock(w, reply);
  } else {
    reply.Emit(w);
  }
}

void Handler::TryServeMock(platform::http::ResponseWriter& w, const Reply& reply) const {
  if (spec_.empty()) {
    Reply copy = reply;
    copy.Emit(w);
    return;
  }
  // Only the first declared reply serves as the mock, so the client sees its code, for example
  // 200, instead of 501.
  const Reply& example = spec_.front();
  Reply mock = example.Raw ? Reply::RawReply(example.Code) : Reply(example.Code);
  mock.WithPayload(example.Data);
  mock.WithHelp(example.Mesg());
  std::string note = "Mock data. Backend not implemented";
  if (const platform::Printer* p = reply.Localizer()) {
    mock.WithLocalizer(*p);
    note = p->Sprintf(note);
  }
  const std::string mesg = mock.Mesg();
  // The message "Item" becomes "Item (Mock data. Backend not implemented)", and an empty one
  // becomes the note alone. The text is already formatted, so percent signs are escaped before it
  // is set as help again.
  mock.WithHelp(platform::EscapePercent(mesg.empty() ? note : mesg + " (" + note + ")"));
  mock.Emit(w);
}

Reply Handler::HandlePanic(platform::http::ResponseWriter& w, const Panic& value) const {
  // Prefers the stack carried by the raised value; a trace taken here shows only where it is being
  // handled.
  const std::vector<std::string> lines = value.stack ? value.stack->Lines() : gavel::Trace();
  // Logged before answering, so the record exists even if errh_ throws.
  LogPanic(platform::Sprintf("%v", value.text), lines);
  return errh_(w, value);
}

Reply ApiPanicHandler(platform::http::ResponseWriter& w, const Panic& value) {
  Reply rep(500);
  rep.WithData(platform::Json(PanicDetail() ? value.text : std::string()));
  rep.WithHelp("Request failed due to a technical issue. Please retry later or contact support.");
  // No bag is at hand here, so the language is read back from the response header, with a fallback
  // when none has been set.
  std::string tag = w.Headers().Get("Content-Language");
  if (tag.empty()) tag = std::string(internal::kFallbackLanguage);
  rep.WithLocalizer(internal::PrinterFor(tag));
  rep.Emit(w);
  return rep;
}

}  // namespace tiller::handler
