/*
 * Builds parameter checkers and runs them over typed values. The public factories choose a type
 * and hand over to Between, GreaterThan or OneOf, or build their own closure, each pairing a test
 * with a rule text. Validate applies the closure to the values, and Help renders the rule. The
 * case-insensitive kinds compare texts passed through MapCodePoints.
 */
#include "tiller/param/checker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "gavel/gavel.h"
#include "tiller/internal/reply.h"

namespace tiller::param {

template <typename T>
std::shared_ptr<checker<T>> checker<T>::WithHelpArgs(std::string rule,
                                                     std::vector<platform::Arg> args) {
  rule_ = std::move(rule);
  rarg_ = std::move(args);
  return this->shared_from_this();
}

// Stops at the first rejection, but replacements already made for earlier values stay in the
// caller's list. An empty list or a null function gives an empty message, which means acceptance.
template <typename T>
ParametricMessage checker<T>::Validate(Values& values) const {
  if (values.empty() || !chkf_) return {};
  for (Value& v : values) {
    const T* typed = v.As<T>();
    if (typed == nullptr) {
      gavel::Raise(platform::Sprintf("checker: value of type '%T' is not '%T'", v, T{}));
    }
    CheckResult r = chkf_(*typed);
    // Rejection wins: a result with both a failure and a replacement leaves the value as it was.
    if (!r.Failure.empty()) return {std::move(r.Failure), std::move(r.Args)};
    // Done after the function returns, because typed refers to the value held in v. The
    // replacement may have another type, in which case a second Validate over the same list would
    // raise.
    if (r.Replacement) v = std::move(*r.Replacement);
  }
  return {};
}

template <typename T>
std::vector<std::string> checker<T>::Help(const platform::Printer* printer) const {
  const std::string text = printer ? printer->Format(rule_, rarg_) : platform::Format(rule_, rarg_);
  return internal::Segment(text);
}

// The member bodies live in this file, so a further value type needs an instantiation here besides
// the header's extern line and static_assert.
template class checker<std::string>;
template class checker<std::int64_t>;
template class checker<bool>;

namespace {

// Both ends are allowed: with 1 and 10, 1 and 10 pass and 0 is rejected as less than min. If min
// exceeds max, no value passes. Strings compare byte by byte, so "10" sorts before "9".
template <typename T>
CheckerPtr<T> Between(T min, T max) {
  auto c = NewChecker<T>([min, max](const T& v) {
    if (v < min) return CheckResult::Reject("value (%[2]v) less than min (%[3]v)", {v, min});
    if (v > max) return CheckResult::Reject("value (%[2]v) greater than max (%[3]v)", {v, max});
    return CheckResult::Accept();
  });
  return c->WithHelp("value between %[1]v~%[2]v", min, max);
}

// The bound itself is rejected: with min 5, 5 fails and 6 passes.
template <typename T>
CheckerPtr<T> GreaterThan(T min) {
  auto c = NewChecker<T>([min](const T& v) {
    if (v > min) return CheckResult::Accept();
    return CheckResult::Reject("value (%[2]v) not greater than min (%[3]v)", {v, min});
  });
  return c->WithHelp("value greater than %v", min);
}

// "'a', 'b', 'c'": each value in its natural form between single quotes.
template <typename T>
std::string ListText(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) {
    // The quotes make out non-empty after the first value, even an empty one: "" and "a" give "'',
    // 'a'".
    if (!out.empty()) out += ", ";
    out += platform::Sprintf("'%v'", v);
  }
  return out;
}

template <typename T>
CheckerPtr<T> OneOf(std::vector<T> values) {
  // The text must be built before values is moved into the closure below.
  const std::string list = ListText(values);
  auto c = NewChecker<T>([values = std::move(values)](const T& v) {
    if (std::find(values.begin(), values.end(), v) != values.end()) return CheckResult::Accept();
    return CheckResult::Reject("value (%[2]v) is not allowed", {v});
  });
  return c->WithHelp("one of: %s", list);
}

// Decodes UTF-8 code point by code point (invalid bytes as U+FFFD), maps each, re-encodes.
template <typename Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // U8_NEXT advances i itself and yields a negative c for ill-formed bytes.
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    c = map(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool bad = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, c, bad);
    // A mapped value that UTF-8 cannot encode, such as a surrogate, is written as U+FFFD instead.
    if (bad) {
      len = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, 0xFFFD);
    }
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

// Each code point maps to exactly one, so "ß" does not equal "ss".
std::string FoldCase(std::string_view text) {
  return MapCodePoints(text, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

// Differs from FoldCase for some letters: the Greek final sigma stays as it is here but folds to
// the ordinary sigma there.
std::string ToLower(std::string_view text) {
  return MapCodePoints(text, [](UChar32 c) { return u_tolower(c); });
}

CheckerPtr<std::int64_t> ValueBetween(std::int64_t min, std::int64_t max) {
  return Between(min, max);
}
CheckerPtr<std::string> ValueBetween(std::string min, std::string max) {
  return Between(std::move(min), std::move(max));
}
CheckerPtr<std::int64_t> ValueGreaterThan(std::int64_t min) { return GreaterThan(min); }
CheckerPtr<std::string> ValueGreaterThan(std::string min) { return GreaterThan(std::move(min)); }
CheckerPtr<std::int64_t> ValueIsOneOf(std::vector<std::int64_t> values) {
  return OneOf(std::move(values));
}
CheckerPtr<std::string> ValueIsOneOf(std::vector<std::string> values) {
  return OneOf(std::move(values));
}

CheckerPtr<std::string> TextIsOneOf(std::vector<std::string> texts) {
  const std::string list = ListText(texts);
  // Folded once at construction, so a request folds only its own value. The rule text keeps the
  // original spelling.
  std::vector<std::string> folded;
  folded.reserve(texts.size());
  for (const std::string& t : texts) folded.push_back(FoldCase(t));
  auto c = NewChecker<std::string>([folded = std::move(folded)](const std::string& v) {
    if (std::find(folded.begin(), folded.end(), FoldCase(v)) != folded.end())
      return CheckResult::Accept();
    return CheckResult::Reject("case-insensitive text '%[2]v' is not allowed", {v});
  });
  return c->WithHelp("one of: %s (case-insensitive)", list);
}

CheckerPtr<std::string> TextHasPrefix(std::string prefix, bool case_insensitive) {
  // The closure keeps both forms: want for the comparison, prefix as written for the message. An
  // empty prefix accepts every text.
  const std::string want = case_insensitive ? ToLower(prefix) : prefix;
  auto c = NewChecker<std::string>([want, prefix, case_insensitive](const std::string& v) {
    const bool ok = case_insensitive ? ToLower(v).starts_with(want) : v.starts_with(want);
    if (ok) return CheckResult::Accept();
    return CheckResult::Reject("'%[2]s' does not start with '%[3]s'", {v, prefix});
  });
  return c->WithHelp(case_insensitive ? "has prefix: %s (case insensitive)" : "has prefix: %s",
                     prefix);
}

}  // namespace tiller::param
