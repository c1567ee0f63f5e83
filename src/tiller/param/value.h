// The dynamically typed values that parameters produce, checkers replace and the argument bag
// stores, and the message record that a failing parameter returns for the 400 reply.
//
// A Value holds one value of any copyable type together with the way to present it, fixed
// when it is made: its JSON form (for the bag's text and the API-call records) and its
// printer argument (for "%v" and "%T"). Texts are always held as std::string, and int and
// long long as std::int64_t, the framework's integer type; every other type is kept
// exactly, so typed reads must name it exactly. Values are plain copyable data with no
// shared state; one owner at a time.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/json/json.h"
#include "base/printf/printf.h"
#include "gavel/gavel.h"

namespace tiller::param {

using platform::Json;

// Raw request values: name (normal form) to the texts supplied under it, in request order.
using RawValues = std::map<std::string, std::vector<std::string>>;

// A message format (also its translation key) and its arguments.
struct ParametricMessage {
  std::string Text;
  std::vector<platform::Arg> Args;
};

namespace detail {
// The readable name of a C++ type, for "%T" of types the printer does not know.
std::string TypeName(const std::type_info& type);
[[noreturn]] void RaiseUnsupportedJson(const std::type_info& type);

template <typename T>
concept HasToJson = requires(const T& v) {
  { v.ToJson() } -> std::convertible_to<Json>;
};
template <typename T>
concept HasToArg = requires(const T& v) {
  { v.ToArg() } -> std::same_as<platform::Arg>;
};
template <typename T>
concept JsonConvertible = std::is_constructible_v<Json, const T&>;

// How a value of type T presents itself; one static table per type.
struct Ops {
  Json (*to_json)(const std::any&);
  platform::Arg (*to_arg)(const std::any&);
};

template <typename T>
Json ToJsonOf(const std::any& a) {
  const T& v = *std::any_cast<T>(&a);
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (HasToJson<T>) {
    return Json(v.ToJson());
  } else if constexpr (JsonConvertible<T>) {
    return Json(v);
  } else {
    RaiseUnsupportedJson(typeid(T));
  }
}

template <typename T>
platform::Arg ToArgOf(const std::any& a) {
  const T& v = *std::any_cast<T>(&a);
  if constexpr (HasToArg<T>) {
    return v.ToArg();
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                       std::is_same_v<T, double> || std::is_same_v<T, float> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, Json>) {
    return platform::Arg(v);
  } else if constexpr (JsonConvertible<T> || HasToJson<T>) {
    return platform::Arg::Named(platform::WriteJson(ToJsonOf<T>(a)), TypeName(typeid(T)));
  } else {
    return platform::Arg::Named("{" + TypeName(typeid(T)) + "}", TypeName(typeid(T)));
  }
}

template <typename T>
inline constexpr Ops kOps{&ToJsonOf<T>, &ToArgOf<T>};

// The type a value of type T is stored as.
template <typename T>
using Stored = std::conditional_t<
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>,
    std::string,
    std::conditional_t<std::is_same_v<T, int> || std::is_same_v<T, long long>, std::int64_t, T>>;
}  // namespace detail

class Value {
 public:
  // No value (reads as absent; its JSON form is null).
  Value() = default;

  template <typename T>
  requires(!std::same_as<std::decay_t<T>, Value> && !std::same_as<std::decay_t<T>, std::any>)
      Value(T&& v)  // NOLINT: implicit, so that values read like the data they hold
      : any_(detail::Stored<std::decay_t<T>>(std::forward<T>(v))),
        ops_(&detail::kOps<detail::Stored<std::decay_t<T>>>) {}

  bool HasValue() const { return any_.has_value(); }
  const std::type_info& Type() const { return any_.type(); }
  // The held value when its type is exactly T, else null.
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&any_);
  }
  template <typename T>
  bool Holds() const {
    return As<T>() != nullptr;
  }
  const std::any& Any() const { return any_; }

  // The JSON form. Raises "json: unsupported type: <type>" for a type without one.
  Json ToJson() const { return ops_ ? ops_->to_json(any_) : Json(); }
  // The printer argument: "%v" gives the natural form, "%T" the type's name ("string",
  // "int64", "bool" for the parameter types).
  platform::Arg ToArg() const { return ops_ ? ops_->to_arg(any_) : platform::Arg(); }

 private:
  std::any any_;
  const detail::Ops* ops_ = nullptr;
};

using Values = std::vector<Value>;

}  // namespace tiller::param
