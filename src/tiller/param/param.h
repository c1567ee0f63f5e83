// Declared parameters: what an endpoint's handler accepts under one name, and how the raw
// texts of a request become typed, checked values or the messages of a 400 reply.
//
// A parameter is built once with New and its With* calls during initialisation (those calls
// may raise: IsRequired with more than one message), then only read: Parse, Rules, Help and
// the other accessors touch no shared mutable state, so any number of requests may parse with
// one parameter at once. Parse never raises: every failure inside it, a conversion error or
// whatever a checker raises, becomes a message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/printf/printf.h"
#include "gavel/gavel.h"
#include "tiller/param/checker.h"
#include "tiller/param/value.h"

namespace tiller::param {

// Typed values or messages: at most one of the two is non-empty.
struct ParseResult {
  Values values;
  std::vector<ParametricMessage> messages;
};

// The interface of a declared parameter, as the request road and the manifest use it.
class Param {
 public:
  virtual ~Param() = default;
  // The default printed in its natural form ("M", "10", "-1", "true"), or none.
  virtual std::optional<std::string> Default() const = 0;
  // The help text formatted (translated by printer; plain when null), as paragraphs.
  virtual std::vector<std::string> Help(const platform::Printer* printer) const = 0;
  // The name in normal form.
  virtual const std::string& Name() const = 0;
  // Converts, defaults and checks the texts stored under Name() in raw (raw is not changed).
  virtual ParseResult Parse(const RawValues& raw) const = 0;
  virtual bool Required() const = 0;
  // One entry per checker, in order: that checker's Help (empty for an empty rule).
  virtual std::vector<std::vector<std::string>> Rules(const platform::Printer* printer) const = 0;
  // "string", "int64" or "bool".
  virtual std::string_view Type() const = 0;
};

using ParamPtr = std::shared_ptr<const Param>;

// The one implementation, for T = std::string, std::int64_t and bool.
template <typename T>
class param final : public Param, public std::enable_shared_from_this<param<T>> {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                    std::is_same_v<T, bool>,
                "parameter value types are std::string, std::int64_t and bool");

 public:
  using Ptr = std::shared_ptr<param>;

  // Use New; a parameter lives in a shared_ptr.
  explicit param(std::string key) : key_(std::move(key)) {}

  template <typename... A>
  Ptr WithHelp(std::string text, const A&... args) {
    return WithHelpArgs(std::move(text), {platform::Arg(args)...});
  }
  Ptr WithHelpArgs(std::string text, std::vector<platform::Arg> args);
  Ptr WithDefault(T value);
  // Replaces the checker list.
  template <typename... C>
  Ptr WithCheckers(C... checkers) {
    return WithCheckerList({CheckerPtr<T>(std::move(checkers))...});
  }
  Ptr WithCheckerList(std::vector<CheckerPtr<T>> checkers);
  // Makes the parameter required. With one non-blank message, that message (trimmed) is the
  // format of the missing-value message (its one argument is the name); else the format is
  // "missing required argument '%s'". Raises "IsRequired(): too many arguments" for more
  // than one message.
  template <typename... M>
  Ptr IsRequired(const M&... messages) {
    if constexpr (sizeof...(M) > 1) {
      gavel::Raise("IsRequired(): too many arguments");
    } else {
      return SetRequired({std::string_view(messages)...});
    }
  }

  std::optional<std::string> Default() const override;
  std::vector<std::string> Help(const platform::Printer* printer) const override;
  const std::string& Name() const override { return key_; }
  ParseResult Parse(const RawValues& raw) const override;
  bool Required() const override { return req_; }
  std::vector<std::vector<std::string>> Rules(const platform::Printer* printer) const override;
  std::string_view Type() const override;

 private:
  Ptr SetRequired(std::vector<std::string_view> messages);
  ParseResult ParseUnguarded(const std::vector<std::string>& texts) const;

  std::optional<T> def_;
  std::string key_;
  std::string doc_;
  std::string omm_;
  std::vector<platform::Arg> dag_;
  std::vector<CheckerPtr<T>> chk_;
  bool req_ = false;
};

extern template class param<std::string>;
extern template class param<std::int64_t>;
extern template class param<bool>;

// A parameter named by the normal form of name: no default, no help, no checkers, optional.
template <typename T>
typename param<T>::Ptr New(std::string_view name);

extern template param<std::string>::Ptr New<std::string>(std::string_view);
extern template param<std::int64_t>::Ptr New<std::int64_t>(std::string_view);
extern template param<bool>::Ptr New<bool>(std::string_view);

}  // namespace tiller::param
