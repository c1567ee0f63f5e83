/*
 * Exercises a wildcard matcher from compilation to captured spans. A pattern is compiled in simple
 * or extended syntax, optionally ignoring case, into a Matcher; Match then tests a whole subject
 * and keeps in that Matcher the span each wildcard covered, which Capture and SpanAt read until
 * the next Match. Further tests pin the error texts of faulty patterns, the extended pattern that
 * String rebuilds, and the letters that Fold changes.
 */
#include "sieve/sieve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The names combine syntax and case handling; Must turns them into options. Failure messages print
// the value as a number, 0 for kSimple up to 3 for kExtFold.
enum Syntax { kSimple, kExt, kSimpleFold, kExtFold };

sieve::Matcher Must(std::string_view pattern, Syntax syntax) {
  std::vector<sieve::Option> opts;
  if (syntax == kExt || syntax == kExtFold) opts.push_back(sieve::Extended);
  if (syntax == kSimpleFold || syntax == kExtFold) opts.push_back(sieve::CaseInsensitive);
  auto [m, err] = sieve::Compile(pattern, opts);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a Matcher.
  EXPECT_FALSE(err) << pattern << ": " << err.Text();
  return m;
}

struct MatchCase {
  const char* pattern;
  Syntax syntax;
  const char* subject;
  bool want;
};

// Stars do not backtrack. In "*x*xy" against "xxy" the first star runs up to the last x, which
// leaves only "y" for the rest, so the match fails although another split would fit. A lazy "*?"
// stops at the first hit instead: "*?an" on "banan" takes "b" and leaves "an" unread. A "?" at the
// end of a pattern may read nothing, but elsewhere it needs one character. The literal "a\xff" is
// split before "b" because a hex escape would swallow that letter too.
TEST(Sieve, MatchTable) {
  const std::vector<MatchCase> cases = {
      {"", kSimple, "", true},
      {"", kExt, "anything", true},
      {"*", kSimple, "", true},
      {"*", kSimple, "abc", true},
      {"+", kExt, "", false},
      {"+", kExt, "a", true},
      {"*.txt", kSimple, "a.txt", true},
      {"*.txt", kSimple, "a.txt.txt", true},
      {"*.txt", kSimple, ".txt", true},
      {"*.txt", kSimple, "a.TXT", false},
      {"*.txt", kSimple, "axtxt", false},
      {"*.txt", kSimpleFold, "A.Txt", true},
      {"a?", kSimple, "a", true},
      {"a?", kSimple, "ab", true},
      {"a?", kSimple, "abc", false},
      {"a?b", kSimple, "ab", false},
      {"a?b", kSimple, "axb", true},
      {"?", kSimple, "", true},
      {"?a", kSimple, "a", false},
      {"*x*xy", kSimple, "xxy", false},
      {"*x*y", kSimple, "xxy", true},
      {"*?a*", kExt, "banana", true},
      {"*?an", kExt, "banan", false},  // the lazy star stops at the first "an"
      {"*an", kExt, "banan", true},
      {"a+b", kSimple, "a+b", true},
      {"a+b", kSimple, "axb", false},
      {"a+b", kExt, "axb", true},
      {"a+b", kExt, "axxb", true},
      {"a+b", kExt, "ab", false},
      {"a.b", kSimple, "a.b", true},
      {"a.b", kSimple, "axb", false},
      {"a.b", kExt, "axb", true},
      {"a.b", kExt, "ab", false},
      {"a\\.b", kExt, "a.b", true},
      {"a\\.b", kExt, "axb", false},
      {"a\\*", kExt, "a*", true},
      {"a\\*", kExt, "ab", false},
      {"a\\x", kSimple, "a\\x", true},
      {"x*", kExt, "xabc", true},
      {"x*?", kExt, "xabc", true},  // "*?" at the end is an ordinary star
      {"abc", kSimple, "abcd", false},
      {"abc", kSimple, "ab", false},
      {"ÉTÉ", kSimpleFold, "été", true},
      {"été", kSimpleFold, "ÉTÉ", true},
      {"ÉTÉ", kSimple, "été", false},
      {"Ú", kSimpleFold, "ú", false},
      {"Ã", kSimpleFold, "ã", false},
      {"ΑΒΓ", kSimpleFold, "αβγ", true},
      {"ПРИВЕТ", kSimpleFold, "привет", true},
      {"Ա", kSimpleFold, "ա", true},
      {"ＡＢ", kSimpleFold, "ａｂ", true},
      {"ŸŁ", kSimpleFold, "ÿł", true},
      {"Ά*", kSimpleFold, "άλφα", true},
      {"*İ", kSimpleFold, "xi", true},
      {"x*", kSimpleFold, "XİY", true},
      // An invalid byte is read by no element.
      {"a*b", kSimple,
       "a\xff"
       "b",
       false},
      {"a?", kSimple, "a\xff", false},
      {"a.", kExt, "a\xff", false},
      {"a+", kExt, "a\xff", false},
      {"a*", kSimple, "a\xff", true},  // a trailing star reads nothing
      {"a\xff", kSimple, "a\xff", false},
      {"?", kSimple, "\xef\xbf\xbd", false},  // U+FFFD itself
      {"?", kSimple, "\xc3\xa9", true},       // one character of two bytes
  };
  for (const auto& c : cases) {
    // Compiled afresh for each row and not const, since Match records its spans in the object.
    sieve::Matcher m = Must(c.pattern, c.syntax);
    EXPECT_EQ(m.Match(c.subject), c.want)
        << "pattern '" << c.pattern << "' syntax " << c.syntax << " subject '" << c.subject << "'";
  }
}

TEST(Sieve, CompileErrors) {
  const struct {
    const char* pattern;
    Syntax syntax;
    const char* error;
  } cases[] = {
      {"a..b", kExt, "bad pattern '..'"},
      {"**", kSimple, "bad pattern '**' for simple mode"},
      {"*?", kSimple, "bad pattern '*?' for simple mode"},
      {"??", kExt,
       "bad pattern '?"
       "?'"},
      {"?*", kExt, "bad pattern '?*'"},
      {"*??", kExt,
       "bad pattern '*?"
       "?'"},
      {"***", kSimple, "bad pattern '***'"},
      {"a\\", kExt, "dangling escape"},
      {"a\\x", kExt, "cannot escape 'x'"},
      {"a\\é", kExt, "cannot escape 'é'"},
      // The first faulty run is named, and escapes end compilation as they are read.
      {"a**b?"
       "?",
       kExt, "bad pattern '**'"},
      {"a**\\x", kExt, "cannot escape 'x'"},
  };
  for (const auto& c : cases) {
    std::vector<sieve::Option> opts;
    if (c.syntax == kExt) opts.push_back(sieve::Extended);
    // Calls Compile directly, as Must would report the expected error as a test failure.
    auto [m, err] = sieve::Compile(c.pattern, opts);
    EXPECT_EQ(err.Text(), c.error) << c.pattern;
  }
}

// String writes extended syntax whatever syntax was compiled, so a "." or "+" that was literal in
// simple mode gains a backslash. Ignoring case shows as folded letters, and a lazy star at the
// very end comes back as a plain one, while the lazy forms before a literal are kept.
TEST(Sieve, StringRebuildsExtendedPattern) {
  const struct {
    const char* pattern;
    Syntax syntax;
    const char* want;
  } cases[] = {
      {"*.txt", kSimpleFold, "*\\.txt"},
      {"*.TXT", kSimple, "*\\.TXT"},
      {"a+b\\c", kSimple, "a\\+b\\\\c"},
      {"*?a+?b*?", kExt, "*?a+?b*"},
      {"a\\.\\\\?", kExt, "a\\.\\\\?"},
      {"ÉTÉ?", kExtFold, "été?"},
      {"", kExt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Must(c.pattern, c.syntax).String(), c.want) << c.pattern;
}

TEST(Sieve, SpansAreRecordedAndClearedOnFailure) {
  sieve::Matcher m = Must("*?a+x.y?", kExt);
  // Five captures are the whole match at index 0 plus one for each of the four wildcards; the
  // literals a, x and y have none.
  ASSERT_EQ(m.Captures(), 5u);
  ASSERT_TRUE(m.Match("bbanaxqyz"));
  EXPECT_EQ(m.Capture(0), "bbanaxqyz");
  EXPECT_EQ(m.Capture(1), "bb");  // lazy star up to the first a
  EXPECT_EQ(m.Capture(2), "na");  // "+" up to the last x
  EXPECT_EQ(m.Capture(3), "q");
  EXPECT_EQ(m.Capture(4), "z");
  // Spans are byte offsets with an exclusive end: "na" occupies bytes 3 and 4, so its span is 3 to
  // 5.
  EXPECT_EQ(m.SpanAt(2), (sieve::Matcher::Span{3, 5}));

  ASSERT_TRUE(m.Match("axxqy"));  // "?" at the end of the subject spans nothing
  EXPECT_EQ(m.SpanAt(1), (sieve::Matcher::Span{0, 0}));
  EXPECT_EQ(m.SpanAt(2), (sieve::Matcher::Span{1, 2}));
  EXPECT_EQ(m.SpanAt(4), (sieve::Matcher::Span{5, 5}));

  // There is no x to end the "+", so the match fails. Every span then reads -1 to -1, and nothing
  // of the earlier success remains to be taken for a result.
  EXPECT_FALSE(m.Match("bbanana"));
  for (std::size_t i = 0; i < m.Captures(); ++i) {
    EXPECT_EQ(m.SpanAt(i), (sieve::Matcher::Span{-1, -1}));
    EXPECT_EQ(m.Capture(i), "");
  }

  // A trailing star spans to the end; the empty pattern records nothing.
  sieve::Matcher tail = Must("ab*", kSimple);
  ASSERT_TRUE(tail.Match("abcd"));
  EXPECT_EQ(tail.Capture(1), "cd");
  sieve::Matcher empty = Must("", kSimple);
  ASSERT_TRUE(empty.Match("xyz"));
  EXPECT_EQ(empty.Capture(0), "");
}

TEST(Sieve, FoldedLiteralSpansUseSubjectBytes) {
  // U+0130 (two bytes) folds to "i" (one byte); spans still cut the subject's own bytes.
  sieve::Matcher m = Must("*i*", kSimpleFold);
  // The subject has four bytes: a, two for the capital letter, and z. Its folded form has three,
  // so an offset taken from that form would start the second star at byte 2, inside the letter,
  // instead of at byte 3.
  ASSERT_TRUE(m.Match("a\xc4\xb0z"));
  EXPECT_EQ(m.Capture(1), "a");
  EXPECT_EQ(m.Capture(2), "z");
}

// Counts the code points from U+00C0 to U+03FF that fold to something else, so a letter added to
// or lost from the table changes the total. Single values are then checked for the ranges and
// their edges.
TEST(Sieve, FoldTableCoversItsLetters) {
  int folded = 0;
  for (char32_t c = 0xC0; c < 0x400; ++c) {
    if (c >= 0x391 && c <= 0x3A9) continue;  // the Greek range, not the table
    if (sieve::Fold(c) != c) ++folded;
  }
  EXPECT_EQ(folded, 68);
  EXPECT_EQ(sieve::Fold(0x130), U'i');
  // The distance to the small letter varies: this one maps down to U+00FF, the next moves up by 1
  // and U+038F by 0x3F, so no single offset would do.
  EXPECT_EQ(sieve::Fold(0x178), 0xFFu);
  EXPECT_EQ(sieve::Fold(0x21A), 0x21Bu);
  EXPECT_EQ(sieve::Fold(0x38F), 0x3CEu);
  // This capital stays as it is, which agrees with the match table, where it does not match its
  // small form even when case is ignored.
  EXPECT_EQ(sieve::Fold(0xC3), 0xC3u);
  EXPECT_EQ(sieve::Fold(0xD7), 0xD7u);  // the multiplication sign
  EXPECT_EQ(sieve::Fold(0x556), 0x586u);
  // Last capital of the full-width range, moved by 0x20; the very next code point is already
  // outside and stays unchanged.
  EXPECT_EQ(sieve::Fold(0xFF3A), 0xFF5Au);
  EXPECT_EQ(sieve::Fold(0xFF3B), 0xFF3Bu);
}

}  // namespace
