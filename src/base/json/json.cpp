#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/text/base64.h"
#include "base/text/utf8.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Floats as a browser or a Go peer prints them: the shortest text that reads back to the
// same value, fixed notation between 1e-6 and 1e21, exponent form outside.
void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  const bool fixed = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::size_t n = res.ptr - buf;
  // "1e-07" -> "1e-7", as the exponent takes no leading zero in this form.
  if (!fixed && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendNewline(std::string& out, const JsonStyle& style, int depth) {
  if (style.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent) * depth, ' ');
}

void AppendValue(std::string& out, const Json& v, const JsonStyle& style, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>(), style.escape_html);
      return;
    case Json::value_t::binary: {
      // Byte strings have no JSON form of their own; they go out as standard base64, as
      // a Go peer writes []byte.
      const auto& bin = v.get_binary();
      const std::string s = text::EncodeBase64Std(
          std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      AppendJsonString(out, s, false);
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendNewline(out, style, depth + 1);
        AppendValue(out, item, style, depth + 1);
      }
      AppendNewline(out, style, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendNewline(out, style, depth + 1);
        AppendJsonString(out, key, style.escape_html);
        out += style.indent < 0 ? ":" : ": ";
        AppendValue(out, item, style, depth + 1);
      }
      AppendNewline(out, style, depth);
      out += '}';
      return;
    }
  }
}

using Members = Json::object_t;  // an ordered_map: a vector of (key, value) pairs

// Gives every key of members its first place and its last value, as inserting by key would, in
// O(n log n) whatever the keys are (no hash that chosen keys could flood).
void MergeRepeatedKeys(Members& members) {
  Members::Container& m = members;  // by place, not by key
  const std::size_t n = m.size();
  if (n < 2) return;
  bool repeated = false;
  // Most objects are small and have no repeated key: pairs are cheaper than a sort there.
  if (n <= 16) {
    for (std::size_t j = 1; j < n && !repeated; ++j)
      for (std::size_t i = 0; i < j && !repeated; ++i) repeated = m[i].first == m[j].first;
    if (!repeated) return;
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return m[a].first < m[b].first; });
  constexpr std::uint32_t kDropped = UINT32_MAX;
  std::vector<std::uint32_t> source(n, kDropped);  // where member i takes its value from
  for (std::size_t g = 0; g < n;) {
    std::size_t e = g + 1;
    while (e < n && m[order[e]].first == m[order[g]].first) ++e;
    source[order[g]] = order[e - 1];
    repeated = repeated || e - g > 1;
    g = e;
  }
  if (!repeated) return;
  Members::Container out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (source[i] != kDropped) out.emplace_back(m[i].first, std::move(m[source[i]].second));
  m.swap(out);
}

nlohmann::json::parse_error BoundError(const std::string& text) {
  return nlohmann::json::parse_error::create(101, 0, text, nullptr);
}

// The SAX handler of ParseJson: builds the value as Json::parse's own handler does, but
// appends members without looking their keys up (repeats are merged once, at the object's
// end) and refuses to open a level past the depth bound, a value past most, counting from
// values, or, for outside text, a member past the member bound.
class BoundedDom {
 public:
  BoundedDom(int outer, std::size_t values, std::size_t most, bool outside)
      : outer_(outer), values_(values), most_(most), outside_(outside) {}
  Json Take() { return std::move(root_); }
  std::size_t Values() const { return values_; }

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary_t(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool key(Json::string_t& k) {
    Members& m = open_.back()->get_ref<Members&>();
    if (outside_ && m.size() >= kJsonMaxMembers) throw JsonMembersError();
    Count();
    m.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    MergeRepeatedKeys(open_.back()->get_ref<Members&>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Places v where the text puts it; returns the place.
  Json* Place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      Json::array_t& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    Json& slot = top.get_ref<Members&>().back().second;  // the member whose key came last
    slot = std::move(v);
    return &slot;
  }
  // Counted before the value is made, so that a refused document stops growing at the bound.
  void Count() {
    if (++values_ > most_)
      throw BoundError("document of more than " + std::to_string(kJsonMaxValues) + " values");
  }
  bool Put(Json v) {
    Count();
    Place(std::move(v));
    return true;
  }
  bool Open(Json::value_t kind) {
    if (outer_ + static_cast<int>(open_.size()) >= kJsonMaxDepth)
      throw BoundError("nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    Count();
    // Only the innermost open value grows, so the places of the outer ones stay valid.
    open_.push_back(Place(Json(kind)));
    return true;
  }

  const int outer_;
  std::size_t values_;
  const std::size_t most_;
  const bool outside_;
  Json root_;
  std::vector<Json*> open_;  // the open arrays and objects, innermost last
};

}  // namespace

nlohmann::json::parse_error JsonMembersError() {
  return BoundError("object of more than " + std::to_string(kJsonMaxMembers) + " members");
}

Json ParseJsonPart(std::string_view text, int outer, std::size_t& values) {
  BoundedDom dom(outer, values, kJsonMaxValues, true);
  Json::sax_parse(text.begin(), text.end(), &dom);
  values = dom.Values();
  return dom.Take();
}

Json ParseJson(std::string_view text, int outer) {
  std::size_t values = 0;
  return ParseJsonPart(text, outer, values);
}

Json ParseOwnJson(std::string_view text) {
  BoundedDom dom(0, 0, SIZE_MAX, false);
  Json::sax_parse(text.begin(), text.end(), &dom);
  return dom.Take();
}

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them with the HTML set.
    if (escape_html && (r.code == 0x2028 || r.code == 0x2029)) {
      flush(i);
      AppendUnicodeEscape(out, r.code);
      start = i += r.size;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out += '"';
}

void AppendJsonAt(std::string& out, const Json& value, const JsonStyle& style, int depth) {
  AppendValue(out, value, style, depth);
}

void AppendJsonKey(std::string& out, std::string_view key, const JsonStyle& style, int depth,
                   std::size_t index) {
  AppendJsonItem(out, style, depth, index);
  AppendJsonString(out, key, style.escape_html);
  out += style.indent < 0 ? ":" : ": ";
}

void AppendJsonItem(std::string& out, const JsonStyle& style, int depth, std::size_t index) {
  if (index) out += ',';
  AppendNewline(out, style, depth + 1);
}

void AppendJsonClose(std::string& out, char bracket, const JsonStyle& style, int depth) {
  AppendNewline(out, style, depth);
  out += bracket;
}

void AppendJson(std::string& out, const Json& value, const JsonStyle& style) {
  AppendValue(out, value, style, 0);
  if (style.newline) out += '\n';
}

std::string WriteJson(const Json& value, const JsonStyle& style) {
  std::string out;
  AppendJson(out, value, style);
  return out;
}

// Keys come from a map (unique, in order): append them, as a look-up per insert is linear.
Json SortedObject(const std::map<std::string, Json>& members) {
  Json obj = Json::object();
  Members& m = obj.get_ref<Members&>();
  m.reserve(members.size());
  for (const auto& [k, v] : members) m.emplace_back(k, v);
  return obj;
}

Json SortKeys(const Json& value) {
  if (value.is_array()) {
    Json arr = Json::array();
    for (const auto& item : value) arr.push_back(SortKeys(item));
    return arr;
  }
  if (!value.is_object()) return value;
  std::map<std::string, const Json*> sorted;
  for (const auto& [k, v] : value.items()) sorted.emplace(k, &v);
  Json obj = Json::object();
  Members& m = obj.get_ref<Members&>();
  m.reserve(sorted.size());
  for (const auto& [k, v] : sorted) m.emplace_back(k, SortKeys(*v));
  return obj;
}

}  // namespace platform
