// Free-form property sets of networks, nodes and devices: a map from key to text value.
//
// Every entry that comes in through Parse, Merge or the JSON reader is normalised: the key is
// trimmed and must be 1 to 32 of A-Z a-z 0-9 "_"; in the value each ASCII "," becomes "，"
// (U+FF0C), each invalid UTF-8 byte one U+FFFD, each run of Unicode white space one blank,
// and the ends are trimmed. An entry with an empty value counts for Has and Size but is left
// out of every JSON form, which is how a stored property is removed.
//
// A Prop is absent (no map) until something creates it; reading an absent one behaves like
// reading an empty one. Every mutator is all-or-nothing: on a failure the map (and whether it
// exists) is left exactly as it was. Failures are returned as errors ("key format error", a
// bound's text or the JSON reader's message); only a PropFormat other than 0 or 1 raises.
//
// Bounds, so that no set grows without end through requests: a text that Parse or
// UnmarshalJSON reads names at most kPropMaxKeys keys, and every value that comes in through
// them or Merge is at most kPropMaxValue bytes once normalised. Parse, UnmarshalJSON and
// Merge refuse to leave a set with more than kPropMaxKeys keys that have a value, unless it
// had as many before: a set stored larger before the bounds existed still takes changes of
// its values, never a key more. Decode, the reader of stored text, holds to no bound (the JSON
// reader's member bound included), so that such a set is still read whole, whatever its size.
//
// Thread-safety: none. A Prop belongs to one task at a time; copy it to hand it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "gavel/gavel.h"

namespace nimbus {

// The item separator of Parse.
using PropFormat = std::uint8_t;
inline constexpr PropFormat kPropComma = 0;  // items separated by ","
inline constexpr PropFormat kPropLines = 1;  // one item per line

inline constexpr std::size_t kPropMaxKeys = 256;
inline constexpr std::size_t kPropMaxValue = 8192;

class Prop {
 public:
  using Map = std::map<std::string, std::string>;  // byte order of the keys

  Prop() = default;  // absent
  explicit Prop(Map entries) : map_(std::move(entries)) {}

  bool Absent() const { return !map_.has_value(); }
  // Makes the map exist (empty when it was absent); keeps existing entries.
  void Create() {
    if (!map_) map_.emplace();
  }
  // Entries as stored; empty for an absent Prop.
  const Map& Entries() const;
  std::size_t Size() const { return map_ ? map_->size() : 0; }

  // Whether key is present, whatever its value; key is taken as given, not trimmed.
  bool Has(std::string_view key) const;
  // The stored value of key, "" when absent.
  std::string Get(std::string_view key) const;
  // Stores value under key as given (creating the map); normalised only when exported.
  void Set(std::string key, std::string value);

  // The JSON object of the non-empty normalised entries, keys in byte order; "{}" for an
  // absent or empty Prop. A stored key that breaks the key rule gives "" and the error.
  std::pair<std::string, gavel::Error> MarshalJSON() const;
  std::pair<std::string, gavel::Error> Encode() const { return MarshalJSON(); }
  // The same object as a JSON value (for records that embed a Prop).
  std::pair<platform::Json, gavel::Error> JsonValue() const;

  // Reads a JSON object of text or null members (null reads as ""), adding and overwriting
  // entries; keys it does not name stay. A top-level null adds nothing but creates the map.
  // Anything else fails with the reader's message. Holds to the bounds above.
  gavel::Error UnmarshalJSON(std::string_view bytes);
  // The same for stored text and the service's own files, without the key, value and member
  // bounds.
  gavel::Error Decode(std::string_view text);
  // UnmarshalJSON of outside text, Decode of the service's own.
  gavel::Error ReadFrom(std::string_view text, platform::JsonOrigin from) {
    return Read(text, from == platform::JsonOrigin::kOutside);
  }

  // Reads "key:value" items separated per format (split at the first ":"; an item without
  // one has the empty value; blank items are skipped; a later key wins) and sets them,
  // keeping all other keys. Raises "invalid PropFormat (N)" for a format other than 0 or 1.
  // maxKeys takes the place of kPropMaxKeys for a text that carries keys of its own besides
  // the set's (the caller then holds what is left to kPropMaxKeys).
  gavel::Error Parse(std::string_view text, PropFormat format, std::size_t maxKeys = kPropMaxKeys);

  // Sets each normalised entry of other whose key is absent here or whose value differs
  // byte-wise (an empty value too). Returns whether anything was set. Holds other's values
  // to kPropMaxValue and the result to maxKeys keys with a value, unless it held more before.
  std::pair<bool, gavel::Error> Merge(const Prop& other, std::size_t maxKeys = kPropMaxKeys);

  bool operator==(const Prop&) const = default;

 private:
  gavel::Error Read(std::string_view bytes, bool bounded);
  // Whether setting incoming (normalised) here keeps within maxKeys keys with a value.
  bool Fits(const Map& incoming, std::size_t maxKeys) const;
  // Sets incoming when it fits.
  gavel::Error Absorb(Map& incoming, std::size_t maxKeys);

  std::optional<Map> map_;
};

// The normalised form of a value: "," to "，", invalid bytes to U+FFFD, white-space runs to
// one blank, ends trimmed.
std::string procValue(std::string_view value);
// Trims key and checks the key rule, then normalises value. Returns false (both untouched)
// when the key breaks the rule.
bool normalize(std::string& key, std::string& value);

// The failures of the bounds, as the readers and Merge return them.
gavel::Error TooManyProps();
gavel::Error PropTooLong(std::string_view key);
// The first member of form, a set's JSON object of texts as the writers give it (MarshalJSON,
// JsonValue), that UnmarshalJSON would refuse, and the refusal: a value past kPropMaxValue
// once normalised, the member past kPropMaxKeys, or a key that breaks the key rule. An empty
// key and no error when UnmarshalJSON reads form whole. For writers of text that goes
// elsewhere, which must know before it leaves where its reader would refuse it.
std::pair<std::string, gavel::Error> FirstRefused(const platform::Json& form);
// Merges what a request gave into a stored set: a bound's refusal is the request's fault and
// raises tiller::Reply 400 with its text; any other failure is the program's (a set built
// without a reader) and raises it as a failure.
void MergeGiven(Prop& into, const Prop& given);

}  // namespace nimbus
