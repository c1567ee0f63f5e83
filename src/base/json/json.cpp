#include "base/json/json.h"

#include <charconv>
#include <cmath>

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

}  // namespace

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
  if (index) out += ',';
  AppendNewline(out, style, depth + 1);
  AppendJsonString(out, key, style.escape_html);
  out += style.indent < 0 ? ":" : ": ";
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

Json SortedObject(const std::map<std::string, Json>& members) {
  Json obj = Json::object();
  for (const auto& [k, v] : members) obj[k] = v;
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
  for (const auto& [k, v] : sorted) obj[k] = SortKeys(*v);
  return obj;
}

Json ParseJson(std::string_view text) { return Json::parse(text); }

}  // namespace platform
