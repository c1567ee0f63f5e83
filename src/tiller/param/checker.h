// Checkers: the validation rules attached to a declared parameter.
//
// A checker tests each typed value of its parameter, may replace an accepted value by one of
// any type (a canonical text, a parsed structure), and carries a rule text that the API
// manifest shows and that becomes the 400 message when the checker rejects a value. Failure
// texts address their own arguments from position 2 on ("%[2]v"): position 1 of the final
// message is the parameter's name.
//
// Checkers are built and configured during initialisation and read-only afterwards; Validate
// writes only into the caller's list, so any number of requests may share one checker.
// Validate raises when a value does not hold the checker's type, and passes on whatever the
// checker function raises; the parameter turns both into a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/printf/printf.h"
#include "tiller/param/value.h"

namespace tiller::param {

// What a checker function says about one value: accepted (Failure empty), possibly with a
// replacement, or rejected with a failure format and its arguments.
struct CheckResult {
  std::optional<Value> Replacement;
  std::string Failure;
  std::vector<platform::Arg> Args;

  static CheckResult Accept() { return {}; }
  static CheckResult Replace(Value v) { return {std::move(v), {}, {}}; }
  static CheckResult Reject(std::string failure, std::vector<platform::Arg> args) {
    return {std::nullopt, std::move(failure), std::move(args)};
  }
};

template <typename T>
using CheckerFunc = std::function<CheckResult(const T&)>;

template <typename T>
class checker : public std::enable_shared_from_this<checker<T>> {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                    std::is_same_v<T, bool>,
                "parameter value types are std::string, std::int64_t and bool");

 public:
  // Use NewChecker or a ready-made kind; a checker lives in a shared_ptr.
  explicit checker(CheckerFunc<T> f) : chkf_(std::move(f)) {}

  // Replaces the rule text and its arguments (an override without arguments has none).
  template <typename... A>
  std::shared_ptr<checker> WithHelp(std::string rule, const A&... args) {
    return WithHelpArgs(std::move(rule), {platform::Arg(args)...});
  }
  std::shared_ptr<checker> WithHelpArgs(std::string rule, std::vector<platform::Arg> args);

  // Runs the checker over values in order, replacing accepted values where the function
  // says so; returns the first rejection (Text empty when every value passes). Raises when
  // a value does not hold a T.
  ParametricMessage Validate(Values& values) const;

  // The rule formatted with its arguments (translated by printer; plain when null), split
  // into paragraphs. Empty for an empty rule.
  std::vector<std::string> Help(const platform::Printer* printer) const;

  const std::string& Rule() const { return rule_; }
  const std::vector<platform::Arg>& RuleArgs() const { return rarg_; }

 private:
  CheckerFunc<T> chkf_;
  std::string rule_;
  std::vector<platform::Arg> rarg_;
};

template <typename T>
using CheckerPtr = std::shared_ptr<checker<T>>;

extern template class checker<std::string>;
extern template class checker<std::int64_t>;
extern template class checker<bool>;

// A checker of f with an empty rule; a null f accepts everything.
template <typename T>
CheckerPtr<T> NewChecker(CheckerFunc<T> f) {
  return std::make_shared<checker<T>>(std::move(f));
}

// Ready-made kinds. Rules "value between %[1]v~%[2]v", "value greater than %v",
// "one of: %s", "one of: %s (case-insensitive)", "has prefix: %s" /
// "has prefix: %s (case insensitive)". None returns a replacement.
CheckerPtr<std::int64_t> ValueBetween(std::int64_t min, std::int64_t max);
CheckerPtr<std::string> ValueBetween(std::string min, std::string max);
CheckerPtr<std::int64_t> ValueGreaterThan(std::int64_t min);
CheckerPtr<std::string> ValueGreaterThan(std::string min);
// Exact comparison (texts byte for byte).
CheckerPtr<std::int64_t> ValueIsOneOf(std::vector<std::int64_t> values);
CheckerPtr<std::string> ValueIsOneOf(std::vector<std::string> values);
template <typename V, typename... Vs>
auto ValueIsOneOf(const V& first, const Vs&... rest) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>)
    return ValueIsOneOf(std::vector<std::string>{std::string(first), std::string(rest)...});
  else
    return ValueIsOneOf(std::vector<std::int64_t>{static_cast<std::int64_t>(first),
                                                  static_cast<std::int64_t>(rest)...});
}
// Comparison under Unicode simple case folding; the accepted text stays as written.
CheckerPtr<std::string> TextIsOneOf(std::vector<std::string> texts);
template <typename... Vs>
CheckerPtr<std::string> TextIsOneOf(std::string_view first, const Vs&... rest) {
  return TextIsOneOf(std::vector<std::string>{std::string(first), std::string(rest)...});
}
// The text starts with prefix; with case_insensitive, compared after lower-casing both.
CheckerPtr<std::string> TextHasPrefix(std::string prefix, bool case_insensitive);

// The simple case fold of a UTF-8 text (invalid bytes become U+FFFD), and its lower-cased
// form; the comparisons TextIsOneOf and TextHasPrefix use.
std::string FoldCase(std::string_view text);
std::string ToLower(std::string_view text);

}  // namespace tiller::param
