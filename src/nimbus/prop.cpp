/*
 * The property set's readers and its merge build a separate normalised map first, check it against
 * the bounds, and only then write to the member map. Read and Parse hand that map to Absorb, while
 * Merge calls Fits itself because it has to skip equal entries and report whether anything
 * changed. As the checks come before the first write, a returned error leaves the set as it was.
 * Export normalises again, since Set and the map constructor store entries as given.
 */
#include "nimbus/prop.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/printf/printf.h"
#include "base/text/utf8.h"
#include "tiller/reply.h"

namespace nimbus {
namespace {

// IsPropBound does not match this text, so a bad key that reaches MergeGiven counts as the
// program's failure and not as the request's.
constexpr std::string_view kKeyFormatError = "key format error";
constexpr std::size_t kMaxKey = 32;

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ValidKey(std::string_view key) {
  // The size is in bytes, which equals characters for a key that passes, because KeyChar admits
  // ASCII only.
  if (key.empty() || key.size() > kMaxKey) return false;
  for (const char c : key)
    if (!KeyChar(c)) return false;
  return true;
}

// s without leading and trailing white space (an invalid byte is no white space).
std::string_view TrimSpace(std::string_view s) {
  // One forward scan finds both ends: begin is fixed at the first character that is not blank, and
  // end moves past each later one. For " a b " begin becomes 1 and end stops at 4, which gives "a
  // b".
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(s, pos);
    if (!(r.valid && platform::text::IsWhiteSpace(r.code))) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + r.size;
    }
    pos += r.size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

// Replaces every invalid byte by U+FFFD, so that the JSON reader takes what a text holds.
std::string ValidText(std::string_view s) {
  if (platform::text::ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(s, pos);
    if (r.valid)
      out.append(s.substr(pos, r.size));
    else
      platform::text::AppendUtf8(out, platform::text::kRuneError);
    pos += r.size;
  }
  return out;
}

// Normalises an incoming entry and holds its value to the bound.
gavel::Error Admit(std::string& key, std::string& value) {
  if (!normalize(key, value)) return gavel::Error(std::string(kKeyFormatError));
  // The bound is checked after normalising because a value can grow: 3000 commas arrive as 3000
  // bytes but become 9000 as U+FF0C, over the 8192 allowed.
  if (value.size() > kPropMaxValue) return PropTooLong(key);
  return {};
}

// The normalised copy of entries, or the key error.
gavel::Error NormalizeAll(const Prop::Map& in, Prop::Map& out) {
  // Different stored keys can become one after trimming, and the later in byte order wins: of " a"
  // and "a", the value of "a" is kept. On an error out may be partly filled, so callers must
  // discard it.
  for (const auto& [k, v] : in) {
    std::string key = k;
    std::string value = v;
    if (!normalize(key, value)) return gavel::Error(std::string(kKeyFormatError));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
}

// Entries with an empty value do not count towards the key bound.
std::size_t WithValue(const Prop::Map& m) {
  return static_cast<std::size_t>(
      std::count_if(m.begin(), m.end(), [](const auto& e) { return !e.second.empty(); }));
}

const char* JsonTypeName(const platform::Json& v) { return v.type_name(); }

}  // namespace

gavel::Error TooManyProps() {
  return gavel::Error(platform::Sprintf("property set of more than %d keys", kPropMaxKeys));
}

gavel::Error PropTooLong(std::string_view key) {
  return gavel::Error(
      platform::Sprintf("value of property '%s' longer than %d bytes", key, kPropMaxValue));
}

namespace {

// Tells a bound's refusal by its text alone, so the wording here must change together with
// TooManyProps and PropTooLong; otherwise MergeGiven would raise a request's fault as the
// program's.
bool IsPropBound(const gavel::Error& err) {
  const std::string& text = err.Text();
  return text == TooManyProps().Text() ||
         (text.starts_with("value of property '") &&
          text.ends_with(platform::Sprintf("' longer than %d bytes", kPropMaxValue)));
}

}  // namespace

void MergeGiven(Prop& into, const Prop& given) {
  const gavel::Error err = into.Merge(given).second;
  if (!err) return;
  if (IsPropBound(err)) throw tiller::TextReply(400, err.Text());
  gavel::Raise(err);
}

std::string procValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool blank = false;  // a white-space run is pending
  for (std::size_t pos = 0; pos < value.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(value, pos);
    if (r.valid && platform::text::IsWhiteSpace(r.code)) {
      blank = true;
    } else {
      // The pending blank is written only when another character follows, which drops trailing
      // runs, and the test on out drops leading ones. So " a,  b " becomes "a， b".
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      if (!r.valid)
        platform::text::AppendUtf8(out, platform::text::kRuneError);
      else if (r.code == ',')
        platform::text::AppendUtf8(out, 0xFF0C);
      else
        out.append(value.substr(pos, r.size));
    }
    pos += r.size;
  }
  return out;
}

bool normalize(std::string& key, std::string& value) {
  const std::string_view trimmed = TrimSpace(key);
  if (!ValidKey(trimmed)) return false;
  // trimmed is a view into key, so the text is copied out before key is overwritten.
  key = std::string(trimmed);
  value = procValue(value);
  return true;
}

const Prop::Map& Prop::Entries() const {
  // A single static map gives the returned reference something to point at when the Prop is
  // absent.
  static const Map kEmpty;
  return map_ ? *map_ : kEmpty;
}

bool Prop::Has(std::string_view key) const {
  return map_ && map_->find(std::string(key)) != map_->end();
}

std::string Prop::Get(std::string_view key) const {
  if (!map_) return {};
  const auto it = map_->find(std::string(key));
  return it == map_->end() ? std::string() : it->second;
}

void Prop::Set(std::string key, std::string value) {
  Create();
  map_->insert_or_assign(std::move(key), std::move(value));
}

std::pair<platform::Json, gavel::Error> Prop::JsonValue() const {
  Map normal;
  if (gavel::Error err = NormalizeAll(Entries(), normal)) return {platform::Json(), err};
  platform::Json obj = platform::Json::object();
  // Emptiness is tested after normalising, so a stored value of blanks alone is left out too.
  for (auto& [k, v] : normal)  // std::map order: byte order of the keys
    if (!v.empty()) obj[k] = std::move(v);
  return {std::move(obj), {}};
}

std::pair<std::string, gavel::Error> Prop::MarshalJSON() const {
  auto [value, err] = JsonValue();
  if (err) return {std::string(), err};
  return {platform::WriteJson(value), {}};
}

// Counts how many keys would have a value afterwards, without changing anything. A set that
// already holds 300 may swap one key for another (still 300) under a limit of 256, but adding one
// more gives 301 and is refused.
bool Prop::Fits(const Map& incoming, std::size_t maxKeys) const {
  const std::size_t before = map_ ? WithValue(*map_) : 0;
  std::size_t after = before;
  for (const auto& [k, v] : incoming) {
    // Without a map the iterator is only a placeholder; had tests map_ first, so it is never
    // compared or dereferenced.
    const auto it = map_ ? map_->find(k) : Map::const_iterator();
    const bool had = map_ && it != map_->end() && !it->second.empty();
    if (!had && !v.empty()) ++after;
    if (had && v.empty()) --after;
  }
  return after <= maxKeys || after <= before;
}

gavel::Error Prop::Absorb(Map& incoming, std::size_t maxKeys) {
  if (!Fits(incoming, maxKeys)) return TooManyProps();
  // Runs even when incoming is empty, so reading "{}" makes an absent set exist.
  Create();
  for (auto& [k, v] : incoming) map_->insert_or_assign(k, std::move(v));
  return {};
}

gavel::Error Prop::UnmarshalJSON(std::string_view bytes) { return Read(bytes, true); }

gavel::Error Prop::Decode(std::string_view text) { return Read(text, false); }

gavel::Error Prop::Read(std::string_view bytes, bool bounded) {
  platform::Json doc;
  try {
    const std::string text = ValidText(bytes);
    doc = bounded ? platform::ParseJson(text) : platform::ParseStoredJson(text);
  } catch (const std::exception& e) {
    return gavel::Error(e.what());
  }
  if (doc.is_null()) {
    Create();
    return {};
  }
  if (!doc.is_object())
    return gavel::Error(std::string("cannot read JSON ") + JsonTypeName(doc) + " into Prop");
  Map incoming;
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_null() && !v.is_string())
      return gavel::Error(std::string("cannot read JSON ") + JsonTypeName(v) +
                          " into the text of Prop key \"" + k + "\"");
    std::string key = k;
    std::string value = v.is_string() ? v.get<std::string>() : std::string();
    // Stored text is still normalised and can fail on its key, but its value length is not
    // checked.
    if (!bounded) {
      if (!normalize(key, value)) return gavel::Error(std::string(kKeyFormatError));
    } else if (gavel::Error err = Admit(key, value)) {
      return err;
    }
    incoming.insert_or_assign(std::move(key), std::move(value));
    // Counts distinct names after trimming, those with an empty value included, and stops at the
    // 257th.
    if (bounded && incoming.size() > kPropMaxKeys) return TooManyProps();
  }
  // With SIZE_MAX as the limit Fits cannot refuse, so stored text is absorbed at any size.
  return Absorb(incoming, bounded ? kPropMaxKeys : SIZE_MAX);
}

gavel::Error Prop::Parse(std::string_view text, PropFormat format) {
  if (format > kPropLines)
    gavel::Raise(platform::Sprintf("invalid PropFormat (%v)", static_cast<int>(format)));
  const char sep = format == kPropComma ? ',' : '\n';
  Map incoming;
  std::size_t start = 0;
  // The last item ends at text.size(), which sets start one past it and ends the loop. A trailing
  // separator yields one more, empty item, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    // Only the first colon splits, so "a:b:c" gives key "a" and value "b:c".
    const std::size_t colon = item.find(':');
    std::string key(item.substr(0, colon));
    std::string value(colon == std::string_view::npos ? std::string_view{}
                                                      : item.substr(colon + 1));
    if (gavel::Error err = Admit(key, value)) return err;
    incoming.insert_or_assign(std::move(key), std::move(value));
    if (incoming.size() > kPropMaxKeys) return TooManyProps();
  }
  // Returning before Absorb keeps an absent set absent when the text holds no items.
  if (incoming.empty()) return {};
  return Absorb(incoming, kPropMaxKeys);
}

std::pair<bool, gavel::Error> Prop::Merge(const Prop& other, std::size_t maxKeys) {
  Map incoming;
  if (gavel::Error err = NormalizeAll(other.Entries(), incoming)) return {false, err};
  for (const auto& [k, v] : incoming)
    if (v.size() > kPropMaxValue) return {false, PropTooLong(k)};
  // Last check before writing; the loop below has no failure to return, so the set is not left
  // half merged.
  if (!Fits(incoming, maxKeys)) return {false, TooManyProps()};
  bool changed = false;
  for (auto& [k, v] : incoming) {
    if (map_) {
      const auto it = map_->find(k);
      // Equal entries are skipped before Create, so a merge that sets nothing reports false and
      // leaves an absent set absent.
      if (it != map_->end() && it->second == v) continue;
    }
    Create();
    map_->insert_or_assign(k, std::move(v));
    changed = true;
  }
  return {changed, {}};
}

}  // namespace nimbus
