/*
 * Turns the raw texts stored under one name into typed values or reply messages. Parse finds the
 * texts and hands them to ParseUnguarded, which converts each one, settles the case where no value
 * came out, and then runs the checkers until the first failure. The builder calls write plain
 * fields without a lock and return the same object, so they must be finished before other threads
 * parse with it.
 */
#include "tiller/param/param.h"

#include <exception>
#include <utility>

#include "tiller/internal/reply.h"
#include "tiller/param/convert.h"

namespace tiller::param {
namespace {

constexpr char kMissing[] = "missing required argument '%s'";
constexpr char kInvalid[] = "argument '%[1]s' is not valid (%[2]v)";
// Appended to a checker's text. Index 1 is the parameter's name because ParseUnguarded puts the
// name in front of the checker's own arguments, which therefore start at index 2.
constexpr char kArgSuffix[] = " (arg: %[1]s)";

ParseResult Invalid(const std::string& key, const gavel::Error& err) {
  return {{}, {{kInvalid, {key, err}}}};
}

}  // namespace

template <typename T>
typename param<T>::Ptr param<T>::WithHelpArgs(std::string text, std::vector<platform::Arg> args) {
  doc_ = std::move(text);
  dag_ = std::move(args);
  return this->shared_from_this();
}

template <typename T>
typename param<T>::Ptr param<T>::WithDefault(T value) {
  def_ = std::move(value);
  return this->shared_from_this();
}

template <typename T>
typename param<T>::Ptr param<T>::WithCheckerList(std::vector<CheckerPtr<T>> checkers) {
  chk_ = std::move(checkers);
  return this->shared_from_this();
}

template <typename T>
typename param<T>::Ptr param<T>::SetRequired(std::vector<std::string_view> messages) {
  req_ = true;
  omm_ = kMissing;
  if (messages.size() == 1) {
    // Key trims like the framework's names do; a custom text keeps its letter case.
    std::string_view m = messages[0];
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!m.empty() && space(m.front())) m.remove_prefix(1);
    while (!m.empty() && space(m.back())) m.remove_suffix(1);
    // A message of white space alone trims to nothing and leaves the standard text set above.
    if (!m.empty()) omm_ = std::string(m);
  }
  return this->shared_from_this();
}

template <typename T>
std::optional<std::string> param<T>::Default() const {
  // Presence decides, not content: a default of "" comes back as an empty string, not as none.
  if (!def_) return std::nullopt;
  return platform::Sprintf("%v", *def_);
}

template <typename T>
std::vector<std::string> param<T>::Help(const platform::Printer* printer) const {
  return internal::Segment(printer ? printer->Format(doc_, dag_) : platform::Format(doc_, dag_));
}

template <typename T>
std::vector<std::vector<std::string>> param<T>::Rules(const platform::Printer* printer) const {
  std::vector<std::vector<std::string>> out;
  out.reserve(chk_.size());
  for (const auto& c : chk_) out.push_back(c->Help(printer));
  return out;
}

template <typename T>
std::string_view param<T>::Type() const {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, bool>) return "bool";
}

template <typename T>
ParseResult param<T>::Parse(const RawValues& raw) const {
  // A shared empty list lets both branches below yield a reference, so the request's texts are not
  // copied.
  static const std::vector<std::string> kNone;
  const auto it = raw.find(key_);
  try {
    return ParseUnguarded(it == raw.end() ? kNone : it->second);
  } catch (...) {
    return Invalid(key_, gavel::ErrorOf(std::current_exception()));
  }
}

template <typename T>
ParseResult param<T>::ParseUnguarded(const std::vector<std::string>& texts) const {
  ParseResult out;
  out.values.reserve(texts.size());
  for (const std::string& text : texts) {
    if constexpr (std::is_same_v<T, std::string>) {
      // Empty strings are dropped: {"", "a"} gives one value, and {""} gives none, so it is
      // handled below like an absent parameter.
      if (!text.empty()) out.values.emplace_back(text);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      // An empty integer text does count as a value, the default or 0, so it satisfies a required
      // parameter.
      std::int64_t n = def_.value_or(0);
      if (!text.empty()) {
        // One bad text rejects the whole parameter: "7" followed by "x" returns only the message
        // for "x".
        if (gavel::Error err = ParseInt(text, n)) return Invalid(key_, err);
      }
      out.values.emplace_back(n);
    } else {
      // An empty boolean text means true, even when the default is false.
      bool b = true;
      if (!text.empty()) {
        if (gavel::Error err = ParseBool(text, b)) return Invalid(key_, err);
      }
      out.values.emplace_back(b);
    }
  }

  if (out.values.empty()) {
    // Required wins over a default: with both set, a missing value still gives the message.
    if (req_) {
      out.messages.push_back({omm_, {key_}});
    } else if (def_) {
      out.values.emplace_back(*def_);
    }
    // Returning here means that a default never passes through the checkers.
    return out;
  }

  for (const auto& c : chk_) {
    ParametricMessage failure = c->Validate(out.values);
    if (failure.Text.empty()) continue;
    std::vector<platform::Arg> args;
    args.reserve(failure.Args.size() + 1);
    args.emplace_back(key_);
    for (auto& a : failure.Args) args.push_back(std::move(a));
    ParseResult rejected;
    // The rule, when there is one, goes first as its own message, followed by the specific
    // failure.
    if (!c->Rule().empty()) rejected.messages.push_back({c->Rule(), c->RuleArgs()});
    rejected.messages.push_back({failure.Text + kArgSuffix, std::move(args)});
    return rejected;
  }
  return out;
}

// The member definitions live in this file, so another value type needs instantiations here as
// well as the header's extern lines and static_assert.
template class param<std::string>;
template class param<std::int64_t>;
template class param<bool>;

template <typename T>
typename param<T>::Ptr New(std::string_view name) {
  return std::make_shared<param<T>>(internal::Key(name));
}

template param<std::string>::Ptr New<std::string>(std::string_view);
template param<std::int64_t>::Ptr New<std::int64_t>(std::string_view);
template param<bool>::Ptr New<bool>(std::string_view);

}  // namespace tiller::param
