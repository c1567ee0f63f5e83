// Glob-like patterns matched against whole subject texts in one left-to-right pass.
//
// The simple syntax knows "*" (any run) and "?" (one character, or nothing at the end); the
// extended syntax adds "+" (one character, then any run), "." (exactly one character),
// backslash escapes of the metacharacters and the non-greedy forms "*?" and "+?". There is
// no backtracking: a greedy "*" takes the last occurrence of the literal after it, "?"
// always consumes a character when there is one, and a later element that then fails fails
// the match. Texts are UTF-8; an invalid byte reads as U+FFFD, which no element matches.
//
// A Matcher is a value. Match records the subject and the spans in the matcher, so one
// matcher serves one call at a time: callers that share one serialize their calls. Compile
// shares nothing. Nothing here raises; Compile returns its failure as an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gavel/gavel.h"

namespace sieve {

class Matcher;

// Applied to the matcher under construction, in order, before the pattern is read.
using Option = void (*)(Matcher&);
// Case-insensitive matching with the matcher's own folding rule (see Fold).
void CaseInsensitive(Matcher& m);
// The extended syntax.
void Extended(Matcher& m);

// The folded form of one code point: the small letter of the capitals the matcher knows
// (ASCII, Greek, Cyrillic, Armenian, fullwidth Latin and a table of accented letters);
// every other code point unchanged.
char32_t Fold(char32_t c);

class Matcher {
 public:
  // A byte span of the subject; (-1, -1) when unset.
  using Span = std::pair<std::ptrdiff_t, std::ptrdiff_t>;

  Matcher() = default;

  // Whether the whole subject matches. Records the subject and the spans on success;
  // clears them on failure. The empty pattern matches everything and records no spans.
  bool Match(std::string_view subject);

  // The pattern rebuilt from its elements, in the extended syntax whatever the mode
  // (literal characters as stored, that is folded when the matcher folds).
  std::string String() const;

  // The number of spans: one per metacharacter element, plus span 0 for the whole subject.
  std::size_t Captures() const { return catch_.size(); }
  // The subject text of span i after a successful match; "" when unset or out of range.
  std::string Capture(std::size_t i) const;
  // Span i as byte offsets; (-1, -1) when unset or out of range.
  Span SpanAt(std::size_t i) const;

 private:
  friend std::pair<Matcher, gavel::Error> Compile(std::string_view, const std::vector<Option>&);
  friend void CaseInsensitive(Matcher& m);
  friend void Extended(Matcher& m);

  enum class Mode { kAnchored, kGreedy, kLazy };

  struct Rule {
    bool stop = false;                // non-greedy "*" or "+"
    char verb = 0;                    // '*', '?', '+', '.', or 0 for a literal
    std::vector<char32_t> subj;       // a literal's characters (folded when folding)
    std::vector<char32_t> ring;       // search window, as long as subj
    std::vector<std::size_t> starts;  // subject offset of each window character
    std::size_t slen = 0;             // the literal's UTF-8 length in bytes
  };

  // Searches rule r's literal from byte pos in mode; on success sets begin and end.
  bool Find(Rule& r, std::size_t pos, Mode mode, std::size_t& begin, std::size_t& end);
  bool Fail();

  std::string subj_;
  std::vector<Rule> rules_;
  std::vector<Span> catch_;
  bool fold_ = false;
  bool extm_ = false;
};

// Compiles pattern with the options applied in order. Returns the matcher, or an empty one
// with the error ("dangling escape", "cannot escape 'x'", "bad pattern '..'", "bad pattern
// '**' for simple mode").
std::pair<Matcher, gavel::Error> Compile(std::string_view pattern,
                                         const std::vector<Option>& options);

template <typename... O>
std::pair<Matcher, gavel::Error> Compile(std::string_view pattern, O... options) {
  return Compile(pattern, std::vector<Option>{options...});
}

}  // namespace sieve
