/*
 * Copies a finished request's trace into a plain Record and writes records as JSON. NewRecord runs
 * the argument and reply texts through the masking functions while building, so the writers work
 * from what the record already holds. EncodeBatch and DebugText share ToJson and therefore show
 * the same fields, differing only in layout and escaping.
 */
#include "nimbus/apilog/record.h"

#include <exception>
#include <utility>
#include <variant>

namespace nimbus::apilog {
namespace {

using platform::Json;

// Spelled out as ranges so that the result does not depend on the locale and a negative char is no
// problem, unlike with std::isalnum.
bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Json TextMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map order: bytewise, as maps are written
  return out;
}

// Replaces member of every object in list (or of list itself, when it is an object).
bool MaskMember(Json& value, const char* member) {
  // Tells the caller whether the masked copy is needed at all. Items that are not objects or lack
  // the member are passed over, and a value of whatever type is replaced whole.
  bool changed = false;
  auto mask_one = [&](Json& obj) {
    if (!obj.is_object()) return;
    const auto it = obj.find(member);
    if (it == obj.end()) return;
    *it = kMask;
    changed = true;
  };
  if (value.is_array()) {
    for (Json& item : value) mask_one(item);
  } else {
    mask_one(value);
  }
  return changed;
}

}  // namespace

// The text search spares most work for bags without the key. A hit may also come from a value or a
// nested key, so the parsed bag decides, and only a top-level "t" is replaced.
std::string MaskArgs(std::string args_text) {
  // The bag writes its keys in normal form, so the token argument is exactly "t".
  if (args_text.find("\"t\"") == std::string::npos) return args_text;
  try {
    Json bag = platform::ParseStoredJson(args_text);
    if (!bag.is_object()) return args_text;
    const auto it = bag.find("t");
    if (it == bag.end()) return args_text;
    // A list keeps its length: two values under "t" become two masks.
    if (it->is_array()) {
      for (Json& v : *it) v = kMask;
    } else {
      *it = kMask;
    }
    return platform::WriteJson(bag);
  } catch (const std::exception&) {
    return args_text;  // not a bag text but the writer's error text, which holds no values
  }
}

std::string MaskedReply(const tiller::Reply& reply, std::string_view route) {
  const char* member = route == "/api/login" ? "token" : route == "/api/networks" ? "key" : nullptr;
  const Json* data = std::get_if<Json>(&reply.Data);
  if (member == nullptr || data == nullptr) return reply.String();
  // The reply is const and belongs to the trace, so masking works on a copy of its data. The reply
  // itself is copied only once a member was really replaced.
  Json masked = *data;
  if (!MaskMember(masked, member)) return reply.String();
  tiller::Reply copy = reply;
  copy.Data = std::move(masked);
  return copy.String();
}

Record NewRecord(const tiller::TraceContext& t, std::int64_t logged_nano) {
  Record r;
  r.Traceparent = t.Traceparent();
  r.PrevSpan = t.ParentSpanId;
  if (t.Service) {
    r.Environ = t.Service->Environ;
    r.ServiceName = t.Service->Name;
    r.ServiceAddr = t.Service->Address;
  }
  if (t.Request != nullptr) {
    r.HttpMethod = t.Request->method;
    r.APIPath = t.Request->path;
    r.CliAddr = t.Request->remote_addr;
    r.UserAgent = t.Request->header.Get("User-Agent");
  }
  r.HttpRoute = t.Route;
  for (const auto& [k, v] : t.Attrs) {
    // A leading character that is not a letter or digit marks an index and is cut off: "#user" is
    // stored as "user" in Indexes, while plain "user" goes to Props. An empty key goes to Props,
    // as front() needs at least one character.
    if (!k.empty() && !AsciiAlnum(k.front())) {
      r.Indexes[k.substr(1)] = v;
    } else {
      r.Props[k] = v;
    }
  }
  if (t.Args != nullptr) r.Args = MaskArgs(t.Args->String());
  if (t.Reply) r.Reply = MaskedReply(*t.Reply, t.Route);
  r.StartNano = t.StartTime;
  // Both trace times must be in nanoseconds, as the difference is stored without conversion.
  r.SpentNano = t.EndTime - t.StartTime;
  r.LoggedNano = logged_nano;
  return r;
}

Json ToJson(const Record& r) {
  Json j = Json::object();
  j["traceparent"] = r.Traceparent;
  j["prev_span"] = r.PrevSpan;
  j["environ"] = r.Environ;
  j["svcname"] = r.ServiceName;
  j["svcaddr"] = r.ServiceAddr;
  j["http_method"] = r.HttpMethod;
  j["http_route"] = r.HttpRoute;
  j["api_path"] = r.APIPath;
  j["cli_addr"] = r.CliAddr;
  j["user_agent"] = r.UserAgent;
  j["indexes"] = TextMap(r.Indexes);
  j["props"] = TextMap(r.Props);
  j["args"] = r.Args;
  j["reply"] = r.Reply;
  j["start_nano"] = r.StartNano;
  j["spent_nano"] = r.SpentNano;
  j["logged_nano"] = r.LoggedNano;
  return j;
}

// An empty batch still gives a valid document, an empty array.
std::string EncodeBatch(const std::vector<Record>& batch) {
  Json list = Json::array();
  for (const Record& r : batch) list.push_back(ToJson(r));
  return platform::WriteJson(list, {.indent = -1, .escape_html = true, .newline = true});
}

std::string DebugText(const Record& record) {
  return platform::WriteJson(ToJson(record), {.indent = 4, .escape_html = false, .newline = true});
}

}  // namespace nimbus::apilog
