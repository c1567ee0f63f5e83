/*
 * Serves one endpoint by handing each request to the handler registered for its HTTP method, and
 * describes those handlers as specs. ServeHTTP applies CORS, picks the handler, asks its address
 * and rate checks, then opens a trace and calls Run. Run passes through the global actions, then
 * parseArgs, then the handler's Exec. parseArgs gathers headers, cookies, body, query and path
 * into one map of raw values, which the handler validates into the argument bag. The builder calls
 * write members that ServeHTTP reads without a lock, so configuration has to be complete before
 * requests arrive.
 */
#include "tiller/api/api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <limits>

#include "base/text/ascii.h"
#include "platform/http/util.h"
#include "tiller/handler/responser.h"
#include "tiller/internal/lang.h"
#include "tiller/internal/reply.h"
#include "tiller/trace.h"

namespace tiller::api {

namespace {

using platform::Json;
using platform::http::Request;
using platform::http::ResponseWriter;

// 10 x 1024 x 1024 bytes, handed to ParseMultipartForm.
constexpr std::size_t kMultipartMemory = 10485760;

// The names of "{name}" and "{name...}" segments, in order.
std::vector<std::string> PathArgNames(std::string_view path) {
  // "/a/{id}/{rest...}" gives "id" and "rest"; "{}" and "{a-b}" give nothing, because a name holds
  // only letters, digits and underscores and must run up to the closing brace or the dots.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') continue;
    std::size_t j = i + 1;
    while (j < path.size() && (std::isalnum(static_cast<unsigned char>(path[j])) || path[j] == '_'))
      ++j;
    if (j == i + 1) continue;
    std::size_t end = j;
    if (path.substr(end, 3) == "...") end += 3;
    if (end < path.size() && path[end] == '}') {
      out.emplace_back(path.substr(i + 1, j - i - 1));
      i = end;
    }
  }
  return out;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives s.size() when nothing but white space is left, so callers check the bound before they read
// s[i].
std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// The end of the JSON string that starts at i (one past the closing quote), or npos.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  // The first step moves past the opening quote, which would otherwise end the string at once.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value that starts at i (its text is checked by the parser later).
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets alike, so a mismatched "[}" counts as closed here and
    // is left for the parser to refuse.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole, so that a bracket inside a text does not change the
        // depth.
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A scalar runs to the next delimiter. The result equals i when no value stands there, as after
  // the colon in {"a":,}, and ReadJsonMembers checks for that.
  return i;
}

// Looks at the first character only, so the text must have passed the parser before; that is what
// makes "number" right for the rest.
const char* KindOf(char c) {
  switch (c) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Reads one JSON object from the start of body into out: a text gives itself, a list of
// texts the list, null the empty text, anything else its JSON text as written. What follows
// the object is not looked at. The object is held to the bounds of platform::ParseJson as one
// document: at most kJsonMaxMembers members, each value nested at most one level less deep,
// kJsonMaxValues values in all. Returns the failure's text, "" on success (also for a body
// of white space only).
std::string ReadJsonMembers(std::string_view body, param::RawValues& out) {
  std::size_t i = SkipSpace(body, 0);
  if (i == body.size()) return "";
  if (body[i] != '{') {
    const std::size_t end = ValueEnd(body, i);
    // The value is parsed first so that malformed text reports the parser's own error. Only a
    // well-formed one, such as [1], gets "cannot unmarshal array into an object".
    try {
      (void)platform::ParseJson(
          body.substr(i, end == std::string_view::npos ? body.size() - i : end - i));
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::string("json: cannot unmarshal ") + KindOf(body[i]) + " into an object";
  }
  i = SkipSpace(body, i + 1);
  if (i < body.size() && body[i] == '}') return "";
  // Carried through each ParseJsonPart call, so that the bound on values covers the whole object
  // and not each member alone.
  std::size_t values = 1;  // the object itself
  try {
    for (std::size_t members = 1;; ++members) {
      if (members > platform::kJsonMaxMembers) throw platform::JsonMembersError();
      if (i >= body.size()) return "unexpected EOF";
      if (body[i] != '"') return "invalid character looking for beginning of object key string";
      const std::size_t key_end = StringEnd(body, i);
      if (key_end == std::string_view::npos) return "unexpected EOF";
      // The key goes through the parser too, so its escapes are resolved before it is used as a
      // name.
      const std::string name =
          platform::ParseJsonPart(body.substr(i, key_end - i), 1, values).get<std::string>();
      i = SkipSpace(body, key_end);
      if (i >= body.size()) return "unexpected EOF";
      if (body[i] != ':') return "invalid character after object key";
      i = SkipSpace(body, i + 1);
      const std::size_t end = ValueEnd(body, i);
      if (end == std::string_view::npos || end == i) return "unexpected EOF";
      const std::string_view raw = body.substr(i, end - i);
      const Json value = platform::ParseJsonPart(raw, 1, values);
      std::vector<std::string>& slot = out[Key(name)];
      // Drops what an earlier member, or a header or cookie already in out, left under this key:
      // the last one wins.
      slot.clear();
      if (value.is_string()) {
        slot.push_back(value.get<std::string>());
      } else if (value.is_null()) {
        slot.emplace_back();
      } else if (value.is_array() && std::all_of(value.begin(), value.end(),
                                                 [](const Json& v) { return v.is_string(); })) {
        // An empty list also passes all_of and leaves the slot present but without texts, unlike
        // null, which gives one empty text.
        for (const Json& v : value) slot.push_back(v.get<std::string>());
      } else {
        // The source text is kept, so 1.50 stays "1.50"; a mixed list such as [1,"a"] arrives as
        // that one text.
        slot.emplace_back(raw);
      }
      i = SkipSpace(body, end);
      if (i >= body.size()) return "unexpected EOF";
      if (body[i] == '}') return "";
      if (body[i] != ',') return "invalid character after object key:value pair";
      // After a comma the loop expects another key, so a trailing comma as in {"a":1,} is refused
      // by the quote check.
      i = SkipSpace(body, i + 1);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  platform::http::Error(w, text, status);
}

}  // namespace

API::API(std::string endpoint) : endPoint_(std::move(endpoint)) {
  // The slash goes in before the names are read, so "a/{id}" is kept as "/a/{id}". The empty test
  // must come first, since front() needs a character.
  if (endPoint_.empty() || endPoint_.front() != '/') endPoint_.insert(endPoint_.begin(), '/');
  pathArgs_ = PathArgNames(endPoint_);
}

APIPtr New(std::string_view endpoint) { return std::make_shared<API>(std::string(endpoint)); }

// A later handler for the same method replaces the earlier one, and null entries are skipped. Like
// the other builder calls it returns shared_from_this(), which throws unless a shared_ptr owns the
// object, as with New.
APIPtr API::WithHandlerList(std::vector<handler::HandlerPtr> handlers) {
  for (handler::HandlerPtr& h : handlers) {
    if (!h) continue;
    const std::string verb = h->Method();
    handlers_[verb] = std::move(h);
  }
  return shared_from_this();
}

APIPtr API::EnableGZIP() {
  // Only stores the hook; ServeHTTP calls it for each request and writes uncompressed when it
  // gives no writer.
  gzWriter_ = GzipHook;
  return shared_from_this();
}

APIPtr API::WithCORSHandler(cors::Handler handler) {
  // A handler set here keeps ServeHTTP from taking the global policy.
  corsProc_ = std::move(handler);
  return shared_from_this();
}

APIPtr API::WithRawJSONBody(bool raw) {
  // When set, parseArgs leaves an application/json body unread and takes no arguments from it.
  rawJSON_ = raw;
  return shared_from_this();
}

std::vector<ApiSpec> API::Spec(const platform::Printer* printer) const {
  // Names that stand in the path as "{name}" (not "{name...}") are required there.
  std::vector<std::string> in_path;
  for (const std::string& name : pathArgs_) {
    // The closing brace must follow the name directly, so "{id}" matches while "{rest...}" does
    // not and its parameter keeps its own Required flag.
    if (endPoint_.find("{" + name + "}") != std::string::npos)
      in_path.push_back(platform::text::AsciiLower(name));
  }
  std::vector<ApiSpec> out;
  for (const auto& [verb, h] : handlers_) {
    if (h->IsHidden()) continue;
    ApiSpec s;
    s.Params = h->ParamSpec(printer);
    for (ParamSpec& p : s.Params) {
      if (std::find(in_path.begin(), in_path.end(), platform::text::AsciiLower(p.Name)) !=
          in_path.end())
        p.Required = true;
    }
    for (const Reply& example : h->ReplySpec()) {
      s.Output.push_back(ReplyDesc{example, example.MimeType(), example.Raw});
    }
    // Stable, so that several example replies with one code stay in the order the handler gave
    // them.
    std::stable_sort(s.Output.begin(), s.Output.end(), [](const ReplyDesc& a, const ReplyDesc& b) {
      return a.Spec.Code < b.Spec.Code;
    });
    s.Help = h->Help(printer);
    s.Tags = h->Tags();
    s.Endpoint = endPoint_;
    s.Method = h->Method();
    out.push_back(std::move(s));
  }
  return out;
}

void API::AnswerHead(ResponseWriter& w) const {
  std::string allow;
  for (const auto& [verb, h] : handlers_) {
    // The catch-all entry is not a method name and must not show up in Allow.
    if (verb == "*") continue;
    if (!allow.empty()) allow += ", ";
    allow += verb;
  }
  w.Headers().Set("Date", platform::http::HttpDate(FrameworkClock().Now()));
  w.Headers().Set("Allow", allow);
  w.WriteHeader(200);
}

void API::ServeHTTP(ResponseWriter& w, Request& r) {
  // The fallback policy is fetched at the first request, not at construction, so it can be
  // installed after the endpoint is built. call_once keeps concurrent first requests from
  // assigning corsProc_ together.
  std::call_once(init_, [this] {
    if (!corsProc_) corsProc_ = cors::GlobalPolicy();
  });
  if (corsProc_) {
    corsProc_(w, r);
    // A preflight is over with the 204: no handler runs, no body may follow.
    if (cors::PreflightAnswered(w, r)) return;
  }

  const handler::Handler* h = nullptr;
  if (auto it = handlers_.find(r.method); it != handlers_.end()) h = it->second.get();
  // Stands before the catch-all lookup, so a HEAD request without its own handler gets the Allow
  // list even when a "*" handler exists.
  if (h == nullptr && r.method == "HEAD" && !handlers_.empty()) return AnswerHead(w);
  if (h == nullptr) {
    if (auto it = handlers_.find("*"); it != handlers_.end()) h = it->second.get();
  }
  if (h == nullptr) {
    // An OPTIONS request without a handler gets no error; the response stays as the CORS step left
    // it.
    if (r.method != "OPTIONS") PlainError(w, "Method Not Allowed", 405);
    return;
  }
  if (!h->IsRemoteAllowed(r)) {
    // Answers 404 rather than 403, so the reply does not tell a refused client that the endpoint
    // exists.
    PlainError(w, "Not Found", 404);
    internal::StderrLine("tiller.IsRemoteAllowed: bloked access from", r.remote_addr);
    return;
  }
  if (h->IsRateLimited()) {
    PlainError(w, "Too Many Requests", 429);
    internal::StderrLine("tiller.IsRateLimited: too many requests from", r.remote_addr);
    return;
  }

  const std::shared_ptr<TraceContext> trace = ApiOnEnter(r, endPoint_);
  const std::string lang = internal::MatchPreferredLanguage(r);
  const platform::Printer printer = internal::PrinterFor(lang);
  w.Headers().Set("Content-Language", lang);
  std::unique_ptr<gzResponseWriter> gz = gzWriter_ ? gzWriter_(w, r) : nullptr;
  // Wraps the gzip writer when there is one, so what the handler sends through rec is compressed
  // as well.
  handler::responser rec(gz ? static_cast<ResponseWriter&>(*gz) : w);
  std::exception_ptr tooLarge;
  {
    // trace->Args can point to this bag, so the bag has to live until ApiOnExit has run; the block
    // ends just after that.
    arg::ArgsPtr bag = arg::Args::Acquire();
    bag->WithLocalizer(printer);
    std::optional<Reply> reply;
    try {
      reply = Run(*h, *bag, rec, r, printer, trace.get());
    } catch (Reply& raised) {
      // A thrown Reply is an ordinary way to answer: it is localized, sent through the handler and
      // then handed to ApiOnExit like a returned one.
      raised.WithLocalizer(printer);
      h->Send(rec, raised);
      reply = std::move(raised);
    } catch (const platform::http::BodyTooLarge&) {
      // A body past its bound is the server's to answer (413, the connection closed); an
      // envelope would hide it.
      tooLarge = std::current_exception();
      // Built for ApiOnExit only and never sent from here; the saved exception is rethrown once
      // the exit hook has run.
      reply = Reply::RawReply(413);
      reply->WithMimeType("text/plain; charset=utf-8");
      reply->WithHelp(std::string(platform::http::StatusText(413)));
    } catch (...) {
      reply = h->HandlePanic(rec, Panic::Current());
    }
    // Run may end without a reply of its own; the exit hook then gets the one rec provides.
    if (!reply) reply = rec.Reply();
    ApiOnExit(r, *reply);
  }
  if (tooLarge) std::rethrow_exception(tooLarge);
  // Reached only when nothing was rethrown, after the last write of the handler.
  if (gz) gz->Finish();
}

std::optional<Reply> API::Run(const handler::Handler& h, arg::Args& first, ResponseWriter& w,
                              Request& r, const platform::Printer& printer,
                              TraceContext* trace) const {
  // Holding the pointer until Run returns keeps this list alive even if the global one is replaced
  // meanwhile.
  const std::shared_ptr<const std::vector<Action>> globals = GlobalActionList();
  handler::Handler::ChainEnd end =
      h.RunChain(*globals, first, w, r, handler::Handler::ChainStyle{&printer, std::nullopt});
  // An action ended the chain, so its reply, if it has one, is the result; neither parseArgs nor
  // Exec runs.
  if (!end.handedOn) return std::move(end.reply);
  // Work goes on with the bag the chain ended with, which need not be the first one.
  arg::Args* bag = end.bag;
  if (std::optional<Reply> rep = parseArgs(r, h, *bag)) {
    rep->WithLocalizer(printer);
    rep->Emit(w);
    return rep;
  }
  // Set only after validation succeeded, so the trace does not get a half-filled bag from here.
  if (trace) trace->Args = bag;
  return h.Exec(*bag, w, r);
}

std::optional<Reply> API::parseArgs(Request& r, const handler::Handler& h, arg::Args& bag) const {
  // Sources are read from weakest to strongest: headers, cookies, body, query, path. For
  // "/items/{id}" a request to /items/3?id=2 therefore gives id = 3.
  param::RawValues values;
  // Headers "X-Name" give "name", with all their values.
  for (const auto& [name, value] : r.header.Fields()) {
    if (name.size() < 2 || (name[0] != 'x' && name[0] != 'X') || name[1] != '-') continue;
    // Headers add up instead of replacing: two X-Tag lines with a and b give "tag" both values.
    values[platform::text::AsciiLower(name.substr(2))].push_back(value);
  }
  if (r.header.Has("Cookie")) {
    // A cookie replaces header values of the same name, and of two cookies with one name the later
    // stays. Its name is used as it came, without Key.
    for (platform::http::Cookie& c : r.Cookies()) values[c.name] = {std::move(c.value)};
  }
  // With other methods the body is not looked at, so their arguments come from the remaining
  // sources.
  if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") {
    const std::string media = r.MediaType();
    try {
      const bool multipart = media == "multipart/form-data";
      if (multipart) r.ParseMultipartForm(kMultipartMemory);
      if (multipart || media == "application/x-www-form-urlencoded") {
        for (auto& [name, vals] : r.TakeForm()) values[Key(name)] = std::move(vals);
      } else if (media == "application/json" && !rawJSON_ && !RawBody()) {
        const std::string body = r.ReadBody(std::numeric_limits<std::size_t>::max());
        // Raised so that a bad JSON body ends in the same 500 reply as a form that cannot be
        // parsed. Members read before the error are dropped with values.
        if (std::string err = ReadJsonMembers(body, values); !err.empty())
          throw std::runtime_error(err);
      }
    } catch (const platform::http::BodyTooLarge&) {
      // Passed on so that ServeHTTP can deal with it as a 413 instead of the 500 envelope made
      // below.
      throw;
    } catch (const std::exception& e) {
      Reply rep(500);
      // Help is a format text, so a percent sign in the error message has to be escaped.
      rep.WithHelp(platform::EscapePercent(e.what()));
      rep.WithData(platform::SortedObject(
          {{"func", "parseArgs"}, {"uri", r.UrlString()}, {"method", r.method}}));
      return rep;
    }
  }
  if (!r.raw_query.empty()) {
    for (const auto& [name, vals] : r.Query()) values[Key(name)] = vals;
  }
  for (const std::string& name : pathArgs_) {
    auto it = r.path_values.find(name);
    // Path names are written last and in any case: one without a value becomes a single empty
    // text, which still replaces a query value of that name.
    values[Key(name)] = {it == r.path_values.end() ? std::string() : it->second};
  }

  // Fills bag from the raw values; an empty list of messages means the request may go on to Exec.
  const std::vector<param::ParametricMessage> msgs = h.ValidateArgs(values, bag);
  if (msgs.empty()) return std::nullopt;
  const platform::Printer* printer = bag.Localizer();
  const auto print = [printer](const param::ParametricMessage& m) {
    return printer ? printer->Format(m.Text, m.Args) : platform::Format(m.Text, m.Args);
  };
  // A raw handler gets a raw 400 reply, the others the usual envelope.
  Reply rep = h.IsRaw() ? Reply::RawReply(400) : Reply(400);
  rep.WithHelp(platform::EscapePercent(print(msgs[0])));
  // The first message becomes the help and the second, if there is one, the data; further messages
  // are not reported.
  rep.WithData(Json(msgs.size() > 1 ? print(msgs[1]) : std::string()));
  return rep;
}

}  // namespace tiller::api
