// Typed property sets: a node's free-form properties constrained by a property definition
// built into the program.
//
// A `TraitDef` is one definition, read once from its YAML text: the keys a set may carry,
// each key's value type, help text and optional typed accessor. It is immutable after `Load`
// and shared by every set bound to it (safe for concurrent use without synchronisation).
// A `Trait` holds the values of one set as text and is bound to its definition from
// construction, so there is no unbound set that would lose its values when it is encoded.
// Reading a set (`value`, the getters, `Encode`, `Len`, `Has`, `Export`) never changes it, so
// one set may be read and encoded by any number of threads at once; changing it (the setters,
// `prop()`) needs the set to itself, like any value. The values are a `Prop`, so decoding
// and merging normalise them as every property map does; the setters write as given and
// `Encode` normalises on the way out. Undefined keys stay in the set and are filtered out by
// `Encode` only.
//
// `NetbNodeTrait` is the set of a B-net node, with the generated accessors the server reads.
// The built-in definitions are valid (a test loads both), so a failure to load one raises.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json/json.h"
#include "gavel/gavel.h"
#include "nimbus/prop.h"

namespace nimbus {

enum class TraitType { kString, kBool, kInt64, kFloat64 };

// A typed value: bool, int64, float64 or text, as the key's type says.
using TraitValue = std::variant<bool, std::int64_t, double, std::string>;

// The accessor of a key: its name from the definition and whether a setter is asked for.
struct TraitGetter {
  TraitType type = TraitType::kString;
  std::string name;
  bool set = false;
};

// A definition that cannot be used. `Err` is always "invalid trait definition" (also the
// text of Error()); `Ref` is the specific failure, `Src` the definition text.
struct TraitError {
  gavel::Error Err;
  std::string Ref;
  std::string Src;

  const std::string& Error() const { return Err.Text(); }
  // {"err": ..., "ref": ..., "src": ...}, each a text.
  platform::Json ToJson() const;
};

class TraitDef {
 public:
  // The key definitions: every defined key, with its accessor or none.
  using Keys = std::map<std::string, std::optional<TraitGetter>, std::less<>>;

  // Reads a definition (a YAML list of rows with key, type, help, getter and setter). Checks,
  // in row order: a second titled help row ("trait help already defined"), a repeated key
  // ("key '%s' already defined"), the key pattern, the type, the getter pattern. Returns the
  // definition, or null and the first failure.
  static std::pair<std::shared_ptr<const TraitDef>, std::optional<TraitError>> Load(
      std::string_view text);

  const std::string& Help() const { return help_; }
  const std::string& Text() const { return text_; }
  const Keys& keys() const { return gets_; }
  bool Defines(std::string_view key) const { return gets_.find(key) != gets_.end(); }
  // The accessor of key; null when the key is undefined or has none.
  const TraitGetter* Getter(std::string_view key) const;

 private:
  Keys gets_;
  std::string help_;
  std::string text_;
};

// Builds the error a getter returns when a text does not read as its type (key, the text,
// "bool" / "int64" / "float64"). The default yields "value of '%s' (%s) is not %s".
using TraitMismatch =
    std::function<gavel::Error(std::string_view key, std::string_view text, std::string_view type)>;
// Replaces the builder (null restores the default). Only during program initialisation.
void SetTraitMismatch(TraitMismatch builder);

// Reads text as type. bool: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False". int64: the parameter integer grammar (sign, 0x / 0o / 0b or a
// bare leading 0, "_" between digits). float64: decimal or hexadecimal ("0x1.8p3") notation,
// or NaN, Inf and Infinity in any letter case (the latter two signed); overflow fails. Text
// never fails. A failure gives the type's zero value and the mismatch builder's error.
std::pair<TraitValue, gavel::Error> TraitExec(TraitType type, std::string_view key,
                                              std::string_view text);

class Trait {
 public:
  // Binds an empty set to def. Raises when def is null.
  explicit Trait(std::shared_ptr<const TraitDef> def);

  // The typed value of key: none when the key has no accessor (or is undefined), else the
  // key's text (empty when absent) read by its type, with the error when it does not read.
  std::pair<std::optional<TraitValue>, gavel::Error> value(std::string_view key) const;

  // The JSON object of the defined keys with non-empty normalised values, in ascending key
  // order. Undefined keys are left out but stay in the set. Never fails: defined keys always
  // satisfy the property key rule.
  std::string Encode() const;
  std::string MarshalJSON() const { return Encode(); }
  // The same object as a JSON value, for records that embed the set.
  platform::Json JsonValue() const;

  // Read a JSON object of texts into the values as Prop does (all or nothing, undefined keys
  // kept until the next Encode): Decode stored text, UnmarshalJSON outside text, held to
  // Prop's bounds, ReadFrom either as from says. Return the reader's error, "key format
  // error" or a bound's text.
  gavel::Error Decode(std::string_view text) { return prop_.Decode(text); }
  gavel::Error UnmarshalJSON(std::string_view bytes) { return prop_.UnmarshalJSON(bytes); }
  gavel::Error ReadFrom(std::string_view text, platform::JsonOrigin from) {
    return prop_.ReadFrom(text, from);
  }
  // Merge of Prop: sets the normalised entries of other whose value differs. Held to the
  // value bound only: what a typed set stores (Encode) is its definition's keys, far fewer
  // than kPropMaxKeys, so no merge grows a stored set, and a heartbeat or an edit is never
  // refused for the undefined keys that a stored set may carry.
  std::pair<bool, gavel::Error> Merge(const Prop& other) { return prop_.Merge(other, SIZE_MAX); }

  // Entries in the set, empty values and undefined keys included.
  std::size_t Len() const { return prop_.Size(); }
  bool Has(std::string_view key) const { return prop_.Has(key); }
  // A copy of every entry.
  Prop::Map Export() const { return prop_.Entries(); }
  const std::string& Help() const { return def_->Help(); }
  const TraitDef& Def() const { return *def_; }

  // The values as text, for the property-map operations to work on. Never absent.
  Prop& prop() { return prop_; }
  const Prop& prop() const { return prop_; }

 protected:
  // The accessor's value, the type's zero value when absent or unreadable.
  template <typename T>
  T Get(std::string_view key) const {
    auto [v, err] = value(key);
    if (err || !v) return T{};
    const T* typed = std::get_if<T>(&*v);
    return typed ? *typed : T{};
  }
  // Writes text under key as it is.
  void Set(std::string_view key, std::string text);

 private:
  std::shared_ptr<const TraitDef> def_;
  Prop prop_;
};

// The properties of a B-net node.
class NetbNodeTrait : public Trait {
 public:
  NetbNodeTrait();

  // The definition text.
  static std::string_view Spec();
  // The definition, read once.
  static const std::shared_ptr<const TraitDef>& Def();

  std::string AppVer() const { return Get<std::string>("app_ver"); }
  std::string McuVer() const { return Get<std::string>("mcu_ver"); }
  std::string NodeName() const { return Get<std::string>("node_name"); }
  std::int64_t NodeType() const { return Get<std::int64_t>("node_type"); }
  bool Online() const { return Get<bool>("online"); }
  std::int64_t RuntimeId() const { return Get<std::int64_t>("runtime_id"); }
  std::string SysVer() const { return Get<std::string>("sys_ver"); }
  std::int64_t WorkTime() const { return Get<std::int64_t>("worktime"); }
  std::int64_t WorkTimeSum() const { return Get<std::int64_t>("worktime_sum"); }

  // "1" or "0".
  void SetOnline(bool online);
  void SetSysVer(std::string version);
  // Decimal text.
  void SetWorkTime(std::int64_t seconds);
  void SetWorkTimeSum(std::int64_t seconds);
};

// The A-net device definition text; registered, read by nothing else.
std::string_view NetaDeviceSpec();

// One row of the definition registry.
struct TraitInfo {
  std::string Name;
  std::string Help;
  std::string Spec;
  platform::Json ToJson() const;  // {"name", "help", "spec"}
};

// The built-in definitions by name ("NetaDeviceTrait", "NetbNodeTrait"), built at the first
// call; immutable afterwards.
const std::map<std::string, TraitInfo>& TraitRegistry();

}  // namespace nimbus
