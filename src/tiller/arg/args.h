// The argument bag of one request: the typed values of the declared parameters, context
// values that actions hand to later actions, the raw values no parameter claimed, and the
// request's message printer.
//
// A bag belongs to the one request that acquired it and has no lock. Bags are recycled
// through a pool of the calling thread's, so any thread may use it: Acquire hands out a bag
// behind a handle whose destruction (or Release) empties the bag and returns it to the pool;
// nothing may keep a reference to a bag, or to what it holds, beyond its request.
//
// Names are compared in normal form (trimmed, lower case). The typed reads Get and Gets raise
// "arg.gets: type of '%s' is '%T', not '%T'" when a stored value is not exactly of the asked
// type; GetContext and String never raise.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "tiller/param/convert.h"
#include "tiller/param/value.h"

namespace tiller::arg {

using param::RawValues;

// The values of one argument, in the order its parameter produced them.
using arg = std::vector<param::Value>;

class Args;

// Returns a bag to the pool when the handle drops.
struct Releaser {
  void operator()(Args* bag) const;
};
using ArgsPtr = std::unique_ptr<Args, Releaser>;

class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Takes a bag from the pool (a fresh one when the pool is empty): no arguments, no
  // context values, no extras, no printer.
  static ArgsPtr Acquire();
  // Empties the bag and returns it to the pool (what dropping the handle does).
  static void Release(ArgsPtr bag) { bag.reset(); }

  // Sets the request's printer.
  Args& WithLocalizer(platform::Printer printer);
  // The request's printer, or null outside a request.
  const platform::Printer* Localizer() const { return i18n_ ? &*i18n_ : nullptr; }

  // Stores the values under the normal form of name, replacing an earlier list.
  void Set(std::string_view name, arg values);
  template <typename V, typename... Vs>
  requires(!std::same_as<std::decay_t<V>, arg>) void Set(std::string_view name, V&& first,
                                                         Vs&&... rest) {
    arg values;
    values.reserve(1 + sizeof...(Vs));
    values.emplace_back(std::forward<V>(first));
    (values.emplace_back(std::forward<Vs>(rest)), ...);
    Set(name, std::move(values));
  }
  void SetExtras(RawValues extras) { xtra_ = std::move(extras); }
  // Stores value under the normal form of name in the context, replacing an earlier one;
  // returns the bag, so that an action can hand it on.
  Args& WithContext(std::string_view name, std::any value);

  bool Has(std::string_view name) const;
  // The first value of the argument, or null when it has none.
  const param::Value* Value(std::string_view name) const;
  // All values of the argument, or null when there is no entry.
  const arg* Values(std::string_view name) const;
  // The first extra text under name (as collected, not normalised), or "".
  std::string Extra(std::string_view name) const;
  bool HasContext(std::string_view name) const;
  // The context value under the name, or null.
  const std::any* Context(std::string_view name) const;
  // The names of the typed arguments, in byte order.
  std::vector<std::string> Keys() const;
  void Del(std::string_view name);

  // The bag as one JSON object with keys in byte order: every extra (name to list of texts),
  // then every typed argument (name to list of values), which replaces an extra of the same
  // name. Raises when a value has no JSON form.
  platform::Json ToJson() const;
  // ToJson's object as compact text, "<", ">" and "&" as \u escapes; when a value has no JSON
  // form, the writer's error text instead. Never raises.
  std::string String() const;

 private:
  friend struct Releaser;
  void Reset();

  std::map<std::string, arg, std::less<>> args_;
  std::map<std::string, std::any, std::less<>> ctxt_;
  std::optional<RawValues> xtra_;
  std::optional<platform::Printer> i18n_;
};

namespace detail {
[[noreturn]] void RaiseMismatch(std::string_view name, const param::Value& got,
                                const platform::Arg& want);
}  // namespace detail

// All values of the argument as T (empty when there is no entry). Raises when one does not
// hold exactly a T.
template <typename T>
std::vector<T> Gets(const Args& bag, std::string_view name) {
  std::vector<T> out;
  const arg* values = bag.Values(name);
  if (values == nullptr) return out;
  out.reserve(values->size());
  for (const param::Value& v : *values) {
    const T* typed = v.As<T>();
    if (typed == nullptr) detail::RaiseMismatch(name, v, platform::Arg(T{}));
    out.push_back(*typed);
  }
  return out;
}

// The first value as T, or T's zero value when there is none. Raises as Gets.
template <typename T>
T Get(const Args& bag, std::string_view name) {
  const param::Value* v = bag.Value(name);
  if (v == nullptr) return T{};
  const T* typed = v->As<T>();
  if (typed == nullptr) detail::RaiseMismatch(name, *v, platform::Arg(T{}));
  return *typed;
}

// The first value, taken as text, split at every "," (items kept untrimmed, empty items
// kept) and each item converted to T: texts verbatim, integers as decimal numbers, booleans
// as the parameter words. An absent or empty text gives no items. A conversion error is
// returned with no items; a text that is not a std::string raises as Get.
template <typename T>
std::pair<std::vector<T>, gavel::Error> GetCSV(const Args& bag, std::string_view name) {
  const std::string text = Get<std::string>(bag, name);
  std::vector<T> out;
  if (text.empty()) return {std::move(out), {}};
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if constexpr (std::is_same_v<T, std::string>) {
      out.emplace_back(item);
    } else if constexpr (std::is_same_v<T, bool>) {
      bool b = false;
      if (gavel::Error err = param::ParseBool(item, b)) return {{}, err};
      out.push_back(b);
    } else {
      static_assert(std::is_same_v<T, std::int64_t>, "GetCSV: std::string, std::int64_t, bool");
      std::int64_t n = 0;
      if (gavel::Error err = param::ParseDecimal(item, n)) return {{}, err};
      out.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {std::move(out), {}};
}

// The context value under name when its type is exactly T; else T's zero value (null for
// the pointer types stored there).
template <typename T>
T GetContext(const Args& bag, std::string_view name) {
  const std::any* v = bag.Context(name);
  if (v == nullptr) return T{};
  const T* typed = std::any_cast<T>(v);
  return typed ? *typed : T{};
}

}  // namespace tiller::arg
