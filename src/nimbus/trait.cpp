/*
 * Turns YAML property definitions into key tables and reads text values through them as bool,
 * int64, float64 or text. A built-in text passes through ReadRows and TraitDef::Load into a
 * shared, immutable definition, to which a Trait is bound. Reads go from value through the key's
 * accessor to TraitExec, whose failures are worded by MismatchError; writes store plain text, and
 * JsonValue filters it by the definition on the way out. The replaceable mismatch builder is
 * shared by all sets and sits behind a reader-writer lock.
 */
#include "nimbus/trait.h"

#include <locale.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "nimbus/trait_files.h"
#include "base/printf/printf.h"
#include "tiller/param/convert.h"

namespace nimbus {
namespace {

constexpr std::string_view kNetbNodeFile = "nimbus/traits/netb_node.yaml";
constexpr std::string_view kNetaDeviceFile = "nimbus/traits/neta_device.yaml";

std::string_view Embedded(std::string_view name) {
  for (const traitfiles::File& f : traitfiles::Files()) {
    if (f.name == name) return f.text;
  }
  gavel::Raise(platform::Sprintf("trait: %s is not built in", name));
}

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }

// ^[A-Za-z]\w{0,31}$
bool KeyOk(std::string_view key) {
  // The empty test has to come before key[0] is read. The limit of 32 is the first letter plus up
  // to 31 further characters.
  if (key.empty() || key.size() > 32 || !Letter(key[0])) return false;
  for (const char c : key) {
    if (!Letter(c) && !Digit(c) && c != '_') return false;
  }
  return true;
}

// ^[a-z][a-z0-9_]{0,30}[a-z0-9]$
bool GetterOk(std::string_view name) {
  if (name.size() < 2 || name.size() > 32 || !Lower(name.front())) return false;
  // The loop below accepts "_" in every position, so a trailing one is refused here: "a_1" passes,
  // "a_" does not.
  if (name.back() == '_') return false;
  for (const char c : name) {
    if (!Lower(c) && !Digit(c) && c != '_') return false;
  }
  return true;
}

// A row without a type counts as text. An unknown type gives none, which Load reports as a
// failure.
std::optional<TraitType> TypeOf(std::string_view type) {
  if (type.empty() || type == "string") return TraitType::kString;
  if (type == "bool") return TraitType::kBool;
  if (type == "int64") return TraitType::kInt64;
  if (type == "float64") return TraitType::kFloat64;
  return std::nullopt;
}

std::string_view TypeName(TraitType type) {
  switch (type) {
    case TraitType::kBool:
      return "bool";
    case TraitType::kInt64:
      return "int64";
    case TraitType::kFloat64:
      return "float64";
    case TraitType::kString:
      break;
  }
  return "string";
}

// One row of a definition, as read from YAML.
struct Row {
  std::string key, type, help, getter;
  bool setter = false;
};

// A missing or null field reads as empty text, so callers need not tell the two apart. A list or
// map in its place makes the conversion throw, which Load turns into a TraitError. The row is
// const, so looking up a missing field does not add it.
std::string Scalar(const YAML::Node& row, const char* field) {
  const YAML::Node n = row[field];
  if (!n || n.IsNull()) return {};
  return n.as<std::string>();
}

// The rows of text; raises the YAML reader's failure or a failure of the document's shape.
std::vector<Row> ReadRows(std::string_view text) {
  const YAML::Node doc = YAML::Load(std::string(text));
  std::vector<Row> rows;
  // An empty document is valid and yields a definition without keys.
  if (!doc || doc.IsNull()) return rows;
  if (!doc.IsSequence()) throw std::runtime_error("trait definition is not a list of rows");
  for (const YAML::Node& n : doc) {
    if (!n.IsMap()) throw std::runtime_error("trait definition row is not a map");
    Row r;
    r.key = Scalar(n, "key");
    r.type = Scalar(n, "type");
    r.help = Scalar(n, "help");
    r.getter = Scalar(n, "getter");
    if (const YAML::Node s = n["setter"]; s && !s.IsNull()) r.setter = s.as<bool>();
    rows.push_back(std::move(r));
  }
  return rows;
}

// The mismatch builder; written only during program initialisation.
struct Mismatch {
  std::shared_mutex mu;
  TraitMismatch builder;
};

// Being a function-local static, the slot is built on first use, so SetTraitMismatch works from
// another source file's static initialiser whatever the initialisation order.
Mismatch& MismatchSlot() {
  static Mismatch slot;
  return slot;
}

gavel::Error MismatchError(std::string_view key, std::string_view text, TraitType type) {
  Mismatch& m = MismatchSlot();
  // The shared lock is still held while the builder runs, so a builder must not call
  // SetTraitMismatch, which would wait for this lock.
  const std::shared_lock lock(m.mu);
  if (m.builder) return m.builder(key, text, TypeName(type));
  return gavel::Error(platform::Sprintf("value of '%s' (%s) is not %s", key, text, TypeName(type)));
}

// Folds the case of a alone, so b must be given in lower case; "Inf" matches "inf", but not the
// other way round.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool HexDigit(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether s (sign already taken off) is a finite number in decimal notation
// (digits[.digits][e[sign]digits], a digit on at least one side of the point) or in
// hexadecimal notation (0x, hex digits with an optional point, a binary exponent p[sign]digits).
bool FiniteSyntax(std::string_view s) {
  // Traced for "0x1.8p3": the prefix selects hexadecimal, "1" and "8" make two digits, "p" opens
  // the exponent and "3" ends the text, so it passes and later reads as 1.5 * 8 = 12. Decimal "5."
  // and ".5" pass too; a lone "." has no digit and fails.
  std::size_t i = 0;
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  const auto isDigit = [hex](char c) { return hex ? HexDigit(c) : Digit(c); };
  std::size_t digits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  const bool hasExp =
      i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  // Without an exponent a decimal number may end here, but a hexadecimal one is refused: "0x1.8"
  // fails.
  if (!hasExp) return !hex && i == s.size();
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t expDigits = 0;
  for (; i < s.size() && Digit(s[i]); ++i) ++expDigits;
  return expDigits > 0 && i == s.size();
}

// The "C" locale, so that the decimal point is "." whatever the process's locale says.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

std::optional<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  bool signed_ = false;
  bool negative = false;
  // The sign is taken off s for the syntax tests; text keeps it, so strtod_l still sees it.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    signed_ = true;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (EqualFold(s, "nan")) {
    // NaN takes no sign: "nan" reads, "-nan" fails.
    if (signed_) return std::nullopt;
    return std::nan("");
  }
  // strtod_l alone would accept more, such as leading blanks or hexadecimal without an exponent,
  // so the grammar is checked first.
  if (!FiniteSyntax(s)) return std::nullopt;
  const std::string copy(text);  // strtod needs a terminated text
  char* end = nullptr;
  const double d = strtod_l(copy.c_str(), &end, CLocale());
  // Infinity written as a word has returned above, so an infinite result here means overflow, as
  // for "1e999".
  if (end != copy.c_str() + copy.size() || std::isinf(d)) return std::nullopt;
  return d;
}

}  // namespace

platform::Json TraitError::ToJson() const {
  platform::Json j = platform::Json::object();
  j["err"] = Err.Text();
  j["ref"] = Ref;
  j["src"] = Src;
  return j;
}

std::pair<std::shared_ptr<const TraitDef>, std::optional<TraitError>> TraitDef::Load(
    std::string_view text) {
  auto fail = [&](std::string ref)
      -> std::pair<std::shared_ptr<const TraitDef>, std::optional<TraitError>> {
    return {nullptr, TraitError{gavel::Error("invalid trait definition"), std::move(ref),
                                std::string(text)}};
  };
  std::vector<Row> rows;
  try {
    rows = ReadRows(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The definition can be changed only inside this function; callers receive it as a pointer to
  // const.
  auto def = std::make_shared<TraitDef>();
  def->text_ = std::string(text);
  for (const Row& r : rows) {
    if (r.key.empty()) {
      // A row without a key carries the title. An empty title does not count as defined, so a
      // later row may still supply one.
      if (!def->help_.empty()) return fail("trait help already defined");
      def->help_ = r.help;
      continue;
    }
    if (def->Defines(r.key)) return fail(platform::Sprintf("key '%s' already defined", r.key));
    if (!KeyOk(r.key)) {
      return fail(platform::Sprintf("key must match '^[A-Za-z]\\w{0,31}$' (%s)", r.key));
    }
    const std::optional<TraitType> type = TypeOf(r.type);
    if (!type) return fail(platform::Sprintf("invalid property type '%s'", r.type));
    // The type was checked above but is not kept for a key without an accessor. Such a key counts
    // as defined and is encoded, while value gives none for it.
    if (r.getter.empty()) {
      def->gets_.emplace(r.key, std::nullopt);
      continue;
    }
    if (!GetterOk(r.getter)) {
      return fail(
          platform::Sprintf("getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (%s)", r.getter));
    }
    def->gets_.emplace(r.key, TraitGetter{*type, r.getter, r.setter});
  }
  return {std::move(def), std::nullopt};
}

const TraitGetter* TraitDef::Getter(std::string_view key) const {
  const auto it = gets_.find(key);
  if (it == gets_.end() || !it->second) return nullptr;
  // The pointer leads into the map inside the definition, so it is valid as long as the definition
  // lives.
  return &*it->second;
}

void SetTraitMismatch(TraitMismatch builder) {
  Mismatch& m = MismatchSlot();
  const std::unique_lock lock(m.mu);
  m.builder = std::move(builder);
}

std::pair<TraitValue, gavel::Error> TraitExec(TraitType type, std::string_view key,
                                              std::string_view text) {
  switch (type) {
    case TraitType::kBool: {
      bool b = false;
      // ParseBool and ParseInt return a true result on failure, hence the error branch.
      if (tiller::param::ParseBool(text, b)) return {false, MismatchError(key, text, type)};
      return {b, {}};
    }
    case TraitType::kInt64: {
      std::int64_t n = 0;
      if (tiller::param::ParseInt(text, n)) {
        // The explicit type puts the zero into the variant's int64 alternative, the one that
        // Get<std::int64_t> looks for.
        return {std::int64_t{0}, MismatchError(key, text, type)};
      }
      return {n, {}};
    }
    case TraitType::kFloat64: {
      const std::optional<double> d = ParseFloat64(text);
      if (!d) return {0.0, MismatchError(key, text, type)};
      return {*d, {}};
    }
    case TraitType::kString:
      break;
  }
  return {std::string(text), {}};
}

Trait::Trait(std::shared_ptr<const TraitDef> def) : def_(std::move(def)) {
  // Tests the member, since the parameter has been moved from and is null by now.
  gavel::Assert(def_ != nullptr, "trait: no definition");
  prop_.Create();
}

std::pair<std::optional<TraitValue>, gavel::Error> Trait::value(std::string_view key) const {
  const TraitGetter* getter = def_->Getter(key);
  if (!getter) return {std::nullopt, {}};
  // An absent key is read as empty text: a text key gives "" without an error, but a float64 key
  // gives 0.0 with a mismatch error, which Get turns into plain zero.
  auto [v, err] = TraitExec(getter->type, key, prop_.Get(key));
  return {std::move(v), std::move(err)};
}

platform::Json Trait::JsonValue() const {
  // Filters into a new map and normalises that through a temporary Prop, so the set itself keeps
  // its undefined keys and its texts as written.
  Prop::Map defined;
  for (const auto& [key, text] : prop_.Entries()) {
    if (def_->Defines(key)) defined.emplace(key, text);
  }
  auto [value, err] = Prop(std::move(defined)).JsonValue();
  gavel::Assert(err);  // defined keys satisfy the key rule
  return value;
}

std::string Trait::Encode() const { return platform::WriteJson(JsonValue()); }

void Trait::Set(std::string_view key, std::string text) {
  prop_.Set(std::string(key), std::move(text));
}

NetbNodeTrait::NetbNodeTrait() : Trait(Def()) {}

std::string_view NetbNodeTrait::Spec() { return Embedded(kNetbNodeFile); }

const std::shared_ptr<const TraitDef>& NetbNodeTrait::Def() {
  // The first call loads the definition, and concurrent first calls wait for it. If loading
  // raises, the static stays unset and the next call tries again.
  static const std::shared_ptr<const TraitDef> def = [] {
    auto [d, err] = TraitDef::Load(Spec());
    if (err) gavel::Raise(platform::Sprintf("NetbNodeTrait: %s: %s", err->Error(), err->Ref));
    return d;
  }();
  return def;
}

// These setters use the same literal keys as the getters in the class. A key that the definition
// lacks would be stored but dropped by Encode, and its getter would return zero.
void NetbNodeTrait::SetOnline(bool online) { Set("online", online ? "1" : "0"); }
void NetbNodeTrait::SetSysVer(std::string version) { Set("sys_ver", std::move(version)); }
void NetbNodeTrait::SetWorkTime(std::int64_t seconds) { Set("worktime", std::to_string(seconds)); }
void NetbNodeTrait::SetWorkTimeSum(std::int64_t seconds) {
  Set("worktime_sum", std::to_string(seconds));
}

std::string_view NetaDeviceSpec() { return Embedded(kNetaDeviceFile); }

platform::Json TraitInfo::ToJson() const {
  platform::Json j = platform::Json::object();
  j["name"] = Name;
  j["help"] = Help;
  j["spec"] = Spec;
  return j;
}

// Loads the texts itself instead of using NetbNodeTrait::Def, so a definition that does not parse
// is still listed with its text, where Def would raise. A text that is not built in raises here as
// well, through Embedded.
const std::map<std::string, TraitInfo>& TraitRegistry() {
  static const std::map<std::string, TraitInfo> registry = [] {
    std::map<std::string, TraitInfo> r;
    const auto add = [&r](std::string name, std::string_view text) {
      const auto [def, err] = TraitDef::Load(text);  // a failed load leaves the title empty
      r.emplace(name, TraitInfo{name, def ? def->Help() : std::string(), std::string(text)});
    };
    add("NetaDeviceTrait", NetaDeviceSpec());
    add("NetbNodeTrait", NetbNodeTrait::Spec());
    return r;
  }();
  return registry;
}

}  // namespace nimbus
