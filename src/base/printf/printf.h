// The message printer: printf-style formats that double as translation keys.
//
// Formats follow the verbs of the system's texts: %v (default form), %s, %d, %q, %x/%X, %o,
// %b, %c, %e, %f, %g, %t, %T (type name), %% and explicit argument indexes ("%[2]v", counted
// from 1), with the flags "-", "+", "#", " ", "0", widths and precisions (also "*"). Faults in
// a format print in place as "%!v(MISSING)", "%!d(string=x)", "%!v(BADINDEX)",
// "%!(EXTRA int=1)" and "%!(NOVERB)", so a bad format never throws.
//
// Translations: one catalogue per language tag maps a key to its translated format; a
// Printer formats a key with the translation of its language when there is one, else with
// the key itself. Catalogues are filled at start-up; lookups afterwards take no lock.
// Everything here is safe for concurrent use.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json/json.h"

namespace platform {

// The type name %T prints for an integer of type T ("int8" ... "uint64"; 32 bits: "int").
template <std::integral T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint";
    return "uint64";
  }
}

// One argument of a format: a value of a known kind with the name of its type (for %T).
class Arg {
 public:
  using Value =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Json>;

  Arg() : type_("<nil>") {}
  Arg(std::nullptr_t) : type_("<nil>") {}
  Arg(bool b) : v_(b), type_("bool") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T n) : type_(IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<std::int64_t>(n);
    else
      v_ = static_cast<std::uint64_t>(n);
  }
  Arg(char c) : v_(static_cast<std::int64_t>(static_cast<unsigned char>(c))), type_("uint8") {}
  Arg(double d) : v_(d), type_("float64") {}
  Arg(float f) : v_(static_cast<double>(f)), type_("float32") {}
  Arg(const char* s) : v_(std::string(s ? s : "")), type_("string") {}
  Arg(std::string s) : v_(std::move(s)), type_("string") {}
  Arg(std::string_view s) : v_(std::string(s)), type_("string") {}
  // Scalars become the plain kinds above (non-negative integers signed when they fit).
  // Objects print as Go maps, keys sorted ("map[a:1 b:x]"), arrays as "[1 2]", each
  // element with the verb given; null elements print "<nil>".
  Arg(const Json& j);
  // A value of a type of the system's own, printed by %v and %s as its text (and by %q,
  // %x, %X as that text quoted or in hex, as a Go value with a String method would be).
  static Arg Named(std::string text, std::string type_name);
  // Any type that knows how to present itself (gavel::Error, tiller::Reply, ...).
  template <typename T>
  requires requires(const T& t) {
    { t.ToArg() } -> std::same_as<Arg>;
  }
  Arg(const T& t) : Arg(t.ToArg()) {}

  const Value& value() const { return v_; }
  std::string_view TypeName() const { return type_; }
  // True for the kind made by Named (printed as text by %v/%s, "%!d(type=text)" by %d).
  bool IsNamed() const { return named_; }

 private:
  Value v_;
  std::string type_;
  bool named_ = false;
};

// Formats args by format. Never throws on a bad format (see the header comment).
std::string Format(std::string_view format, std::span<const Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return Format(format, list);
  }
}

// The text with every "%" doubled, so that it prints as written when used as a format.
std::string EscapePercent(std::string_view text);

// The default form (%v) of one argument.
std::string DefaultText(const Arg& arg);

using Catalog = std::map<std::string, std::string, std::less<>>;

// Installs (replacing) the translations of a language tag ("zh-Hans").
void SetCatalog(const std::string& tag, Catalog catalog);

// Formats keys in one language. Cheap to copy; safe to share between threads.
class Printer {
 public:
  Printer() : Printer("en") {}
  explicit Printer(std::string tag);

  const std::string& Tag() const { return tag_; }
  // The translated format of key, or key itself.
  std::string_view Translate(std::string_view key) const;
  std::string Format(std::string_view key, std::span<const Arg> args) const;
  template <typename... A>
  std::string Sprintf(std::string_view key, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      return Format(key, {});
    } else {
      const std::array<Arg, sizeof...(A)> list{Arg(args)...};
      return Format(key, list);
    }
  }

 private:
  std::string tag_;
  std::shared_ptr<const Catalog> catalog_;
};

}  // namespace platform
