/*
 * Builds replies and sends them in one of two forms: a JSON envelope, or raw bytes with their own
 * content type. The With calls fill in payload, message format and type; the message is formatted
 * only when it is read, and Emit turns the whole into headers and body. The raw flag must be set
 * before the payload, because it decides which payloads are accepted. Envelopes share the
 * process-wide fixed fields, read from a snapshot.
 */
#include "tiller/internal/reply.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/snapshot.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/utf8.h"
#include "platform/http/util.h"

namespace tiller::internal {
namespace {

using FieldMap = std::map<std::string, Json>;

// The fixed reply fields: replaced whole on every change, so a reader holds one consistent
// snapshot without a lock while it writes a reply.
platform::Snapshot<FieldMap>& Fixed() {
  static platform::Snapshot<FieldMap> fields{std::make_shared<FieldMap>()};
  return fields;
}

// These three names belong to the envelope; a fixed field that uses one is passed over when a
// reply is written.
bool Reserved(std::string_view key) { return key == "code" || key == "data" || key == "mesg"; }

// Writes the envelope straight from its parts, keys in byte order, without building (and
// copying the payload into) an intermediate object.
void AppendEnvelope(std::string& out, std::int64_t code, const Payload& data,
                    const std::string& mesg, const platform::JsonStyle& style) {
  const auto fixed = Fixed().Load();
  const Json* payload = std::get_if<Json>(&data);
  Json bytes;
  if (const auto* b = std::get_if<Bytes>(&data)) {
    // Bytes are copied into a JSON binary value. For a stream or an empty payload the pointer
    // stays null, and the "data" key is omitted.
    bytes = Json::binary(std::vector<std::uint8_t>(b->data.begin(), b->data.end()));
    payload = &bytes;
  }
  const Json code_value(code);
  const Json mesg_value(mesg);
  // "code" < "data" < "mesg" in byte order; the fixed fields fall in between by name.
  std::pair<std::string_view, const Json*> own[3];
  std::size_t n_own = 0;
  own[n_own++] = {"code", &code_value};
  if (payload) own[n_own++] = {"data", payload};
  if (!mesg.empty()) own[n_own++] = {"mesg", &mesg_value};

  out += '{';
  std::size_t index = 0;
  // Merges two sorted lists. With fixed fields app and env, code 200, no data and mesg "ok", app
  // comes first, code goes out before env, and the last loop writes mesg: app, code, env, mesg.
  std::size_t i = 0;
  auto put = [&](std::string_view key, const Json& value) {
    platform::AppendJsonKey(out, key, style, 0, index++);
    platform::AppendJsonAt(out, value, style, 1);
  };
  for (const auto& [key, value] : *fixed) {
    if (Reserved(key)) continue;
    while (i < n_own && own[i].first < key) put(own[i].first, *own[i].second), ++i;
    put(key, value);
  }
  while (i < n_own) put(own[i].first, *own[i].second), ++i;
  platform::AppendJsonClose(out, '}', style, 0);
  if (style.newline) out += '\n';
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::binary:
      return "[]uint8";
    default:
      return "float64";
  }
}

}  // namespace

void StderrLine(std::string_view what, std::string_view text) {
  std::string line(what);
  line += ' ';
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write, so lines never interleave
}

Reply Reply::RawReply(std::int64_t code) {
  Reply r(code);
  r.Raw = true;
  return r;
}

Reply& Reply::WithData(Json value) {
  // An envelope takes any JSON value, a raw reply only a string, whose bytes are stored without
  // quotes.
  if (!Raw) {
    Data = std::move(value);
    return *this;
  }
  if (!value.is_string()) gavel::Raise("data for raw Reply must be string, []byte or io.Reader");
  Data = Bytes{value.get<std::string>()};
  return *this;
}

Reply& Reply::WithData(Bytes bytes) {
  Data = std::move(bytes);
  return *this;
}

Reply& Reply::WithData(std::shared_ptr<Reader> stream) {
  if (!stream) gavel::Raise("data for raw Reply must be string, []byte or io.Reader");
  Data = std::move(stream);
  return *this;
}

// Dispatches to the overload for the held type so that its checks apply. An empty payload clears
// the data of an envelope but raises on a raw reply.
Reply& Reply::WithPayload(Payload payload) {
  if (auto* j = std::get_if<Json>(&payload)) return WithData(std::move(*j));
  if (auto* b = std::get_if<Bytes>(&payload)) return WithData(std::move(*b));
  if (auto* s = std::get_if<std::shared_ptr<Reader>>(&payload)) return WithData(std::move(*s));
  if (Raw) gavel::Raise("data for raw Reply must be string, []byte or io.Reader");
  Data = std::monostate{};
  return *this;
}

Reply& Reply::WithHelpArgs(std::string format, std::vector<platform::Arg> args) {
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) {
  mime_ = std::move(mime);
  return *this;
}

Reply& Reply::WithLocalizer(platform::Printer printer) {
  fmt_ = std::move(printer);
  return *this;
}

// Formatted anew on each call, so the localizer may be set before or after the help text.
std::string Reply::Mesg() const {
  if (fmt_) return fmt_->Format(mesg_, marg_);
  return platform::Format(mesg_, marg_);
}

std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty()) m = std::string(platform::http::StatusText(static_cast<int>(Code)));
  if (m.empty()) return platform::Sprintf("HTTP/%d", Code);
  return platform::Sprintf("HTTP/%d %s", Code, m);
}

const char* Reply::what() const noexcept {
  // Nothing may escape from here, while formatting can throw. The text is stored in the object, so
  // the returned pointer is good only until the next call on the same reply.
  try {
    what_ = Error();
  } catch (...) {
    what_ = "HTTP reply";
  }
  return what_.c_str();
}

std::string Reply::MimeType() const { return Raw ? mime_ : "application/json"; }

Json Reply::ToJson() const {
  if (!Raw) return MapReply(Code, Data, Mesg());
  Json obj = Json::object();
  obj["code"] = Code;
  obj["raw"] = true;
  const std::string m = Mesg();
  if (!m.empty()) obj["mesg"] = m;
  if (!mime_.empty()) obj["mime"] = mime_;
  return obj;
}

std::string Reply::MarshalJSON() const {
  if (Raw) return platform::WriteJson(ToJson());
  std::string out;
  AppendEnvelope(out, Code, Data, Mesg(), {});
  return out;
}

std::string Reply::String() const {
  try {
    return MarshalJSON();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Checks come before the first assignment, so a rejected text leaves the reply unchanged. A
// missing data key clears the payload, whereas "data": null stores a JSON null; a missing or
// non-string mesg keeps the earlier message.
gavel::Error Reply::UnmarshalJSON(std::string_view text) {
  Json obj;
  try {
    obj = platform::ParseJson(text);
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  if (!obj.is_object()) {
    return gavel::Error("reply.Unmarshal: envelope is not a JSON object");
  }
  auto code = obj.find("code");
  if (code == obj.end() || !code->is_number()) {
    return gavel::Error("reply.Unmarshal: code missing or invalid");
  }
  Code = Num(*code);
  auto data = obj.find("data");
  if (data != obj.end())
    Data = *data;
  else
    Data = std::monostate{};
  auto mesg = obj.find("mesg");
  if (mesg != obj.end() && mesg->is_string()) mesg_ = mesg->get<std::string>();
  return {};
}

void Reply::Emit(platform::http::ResponseWriter& w) {
  if (!Raw) {
    auto& h = w.Headers();
    h.Set("Content-Type", "application/json");
    h.Set("X-Content-Type-Options", "nosniff");
    try {
      std::string body;
      // The body is complete before the first Write, so a value that cannot be serialised sends no
      // partial JSON. No status is set here: code 404 travels in the body, and through responser
      // the HTTP status becomes 200 if none went out before.
      AppendEnvelope(body, Code, Data, Mesg(), platform::kReplyStyle);
      w.Write(body);
    } catch (const std::exception& e) {
      StderrLine("tiller.Reply.Emit:", e.what());
    }
    return;
  }
  // The chosen type stays in the reply, so MimeType and ToJson report it afterwards.
  if (mime_.empty()) mime_ = Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  auto& h = w.Headers();
  h.Set("Content-Type", mime_);
  std::string m = Mesg();
  if (!m.empty()) {
    if (!platform::text::ValidUtf8(m)) m = platform::text::EncodeBase64Std(m);
    h.Set("X-Tiller-Mesg", m);
    // An error without data shows its message as the body: code 404 with help "no such item" sends
    // that text as header and as body. This follows the encoding step, so both carry the same
    // form.
    if (Code >= 400 && std::holds_alternative<std::monostate>(Data)) Data = Bytes{m};
  }
  h.Set("X-Content-Type-Options", "nosniff");
  try {
    // Must follow the header changes above, since responser records the Content-Type at this
    // moment.
    w.WriteHeader(static_cast<int>(Code));
    if (auto* b = std::get_if<Bytes>(&Data)) {
      if (!b->data.empty()) w.Write(b->data);
    } else if (auto* s = std::get_if<std::shared_ptr<Reader>>(&Data)) {
      char buf[32 * 1024];
      while (const std::size_t n = (*s)->Read(buf, sizeof buf)) w.Write({buf, n});
    }
  } catch (const std::exception& e) {
    StderrLine("tiller.RawReply:", e.what());
  }
}

// Holds the same keys that AppendEnvelope writes, but as an object with the payload copied; a
// change to the envelope has to be made in both.
Json MapReply(std::int64_t code, const Payload& data, const std::string& mesg) {
  FieldMap m;
  for (const auto& [k, v] : *Fixed().Load())
    if (!Reserved(k)) m.emplace(k, v);
  m["code"] = code;
  if (const auto* j = std::get_if<Json>(&data)) {
    m["data"] = *j;
  } else if (const auto* b = std::get_if<Bytes>(&data)) {
    m["data"] = Json::binary(std::vector<std::uint8_t>(b->data.begin(), b->data.end()));
  } else {
    m.erase("data");
  }
  if (!mesg.empty())
    m["mesg"] = mesg;
  else
    m.erase("mesg");
  return platform::SortedObject(m);
}

void FixedReplyFields(const std::map<std::string, Json>& fields) {
  // Writers are start-up code; the lock only orders concurrent writers among themselves.
  static std::mutex writers;
  const std::lock_guard lock(writers);
  // Copy, change, publish: without the lock two writers could start from the same map and one
  // would lose its fields. Given names overwrite earlier ones, the others stay.
  auto next = std::make_shared<FieldMap>(*Fixed().Load());
  for (const auto& [k, v] : fields) (*next)[k] = v;
  Fixed().Store(std::move(next));
}

// Fractions are cut towards zero, so 200.9 gives 200 and -1.5 gives -1; anything but a number
// raises.
std::int64_t Num(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Out-of-range floats saturate instead of invoking undefined behaviour.
    if (std::isnan(d)) return 0;
    // This literal rounds to 2^63, the first double above INT64_MAX, so equality must saturate as
    // well.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  gavel::Raise(platform::Sprintf("Num: cannot cast '%s' into '%s'", JsonTypeName(value), "int64"));
}

std::string Key(std::string_view name) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  return platform::text::AsciiLower(name);
}

// Splits at blank lines and removes the first line's indentation from its paragraph. "  a\n
// b\n\nc" gives two paragraphs, "a\n  b" and "c"; text of blanks only gives none.
std::vector<std::string> Segment(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> para;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\v' || c == '\r';
  };
  auto end_para = [&] {
    if (para.empty()) return;
    std::size_t n = 0;
    const std::string& first = para.front();
    while (n < first.size() &&
           (first[n] == ' ' || first[n] == '\t' || first[n] == '\f' || first[n] == '\n'))
      ++n;
    const std::string lead = first.substr(0, n);
    std::string joined;
    for (std::size_t i = 0; i < para.size(); ++i) {
      std::string_view line = para[i];
      // A line that does not begin with the full lead keeps its own indentation, so no text is cut
      // off.
      if (!lead.empty() && line.substr(0, lead.size()) == lead) line.remove_prefix(lead.size());
      if (i) joined += '\n';
      joined += line;
    }
    out.push_back(std::move(joined));
    para.clear();
  };
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\r') cleaned += c;
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t nl = cleaned.find('\n', start);
    if (nl == std::string::npos) nl = cleaned.size();
    std::string_view line(cleaned.data() + start, nl - start);
    bool only_space = true;
    for (char c : line)
      if (!blank(c)) only_space = false;
    if (only_space) {
      end_para();
    } else {
      while (!line.empty() && blank(line.back())) line.remove_suffix(1);
      para.emplace_back(line);
    }
    start = nl + 1;
  }
  // Closes a last paragraph that no blank line follows; otherwise it does nothing.
  end_para();
  return out;
}

}  // namespace tiller::internal
