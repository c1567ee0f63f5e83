/*
 * Checks UTF-8 decoding, validation, writing and fitting to a column. One table of boundary
 * sequences drives three functions together: DecodeRune reads the sequence, ValidUtf8 judges it
 * inside other text, and AppendUtf8 must write the same bytes back. A bad sequence decodes as
 * kRuneError with size 1, so a caller stepping by the size still moves forward, and FitLength
 * likewise counts a stray byte as one character.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

// The valid rows sit at the ends of each length's range and beside the surrogates; the others lie
// just outside. A truncated or broken sequence still has size 1, not the number of bytes that
// looked good: E2 82 gives 1. A real U+FFFD is told from a failure by its size of 3 and its valid
// flag.
TEST(Utf8, DecodesValidAndRejectsInvalidSequences) {
  const struct {
    const char* name;
    // A std::string rather than a C string, so that the row holding a single zero byte keeps its
    // length.
    std::string bytes;
    char32_t code;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"ascii", "A", 'A', 1, true},
      {"nul", std::string(1, '\0'), 0, 1, true},
      {"two bytes, lowest", "\xC2\x80", 0x80, 2, true},
      {"two bytes, highest", "\xDF\xBF", 0x7FF, 2, true},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800, 3, true},
      {"before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"after the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"a real U+FFFD", "\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"trailing bytes are not read", "\xC3\xA9xyz", 0xE9, 2, true},
      {"stray continuation", "\x80", kRuneError, 1, false},
      {"overlong two bytes (C0)", "\xC0\x80", kRuneError, 1, false},
      {"overlong two bytes (C1)", "\xC1\xBF", kRuneError, 1, false},
      {"overlong three bytes", "\xE0\x9F\xBF", kRuneError, 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", kRuneError, 1, false},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1, false},
      {"last surrogate", "\xED\xBF\xBF", kRuneError, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kRuneError, 1, false},
      {"lead byte F5", "\xF5\x80\x80\x80", kRuneError, 1, false},
      {"lead byte FF", "\xFF", kRuneError, 1, false},
      {"truncated two", "\xC3", kRuneError, 1, false},
      {"truncated three", "\xE2\x82", kRuneError, 1, false},
      {"truncated four", "\xF0\x9F\x98", kRuneError, 1, false},
      {"bad second byte", "\xC3(", kRuneError, 1, false},
      {"bad third byte", "\xE2\x82(", kRuneError, 1, false},
      {"bad fourth byte", "\xF0\x9F\x98(", kRuneError, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
    // A valid sequence alone is valid text; an invalid one spoils any text it is in.
    const std::string alone = c.bytes.substr(0, c.valid ? c.size : c.bytes.size());
    // The space after the sequence is no continuation byte, so a truncated sequence cannot be
    // completed by what follows it.
    EXPECT_EQ(ValidUtf8("ok " + alone + " ok"), c.valid);
    // Invalid rows cannot round trip, as their code is the error value and not the bytes read.
    if (c.valid) {
      std::string back;
      AppendUtf8(back, c.code);
      EXPECT_EQ(back, alone);
    }
  }
}

TEST(Utf8, DecodesInTheMiddleOfText) {
  // The euro sign takes offsets 1 to 3 and the stray byte offset 4.
  const std::string s = "a\xE2\x82\xAC\xFF";
  const Rune euro = DecodeRune(s, 1);
  EXPECT_EQ(euro.code, 0x20ACu);
  EXPECT_EQ(euro.size, 3u);
  EXPECT_FALSE(DecodeRune(s, 4).valid);
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_FALSE(ValidUtf8(s));
}

// What a column of so many characters (and bytes) holds: whole sequences only.
TEST(Utf8, FitLengthCutsBetweenSequences) {
  // Six bytes in four characters. The literal is split because b is a hex digit and would
  // otherwise be read as part of the \xFF escape.
  const std::string mixed =
      "a\xE2\x82\xAC\xFF"
      "b";  // a, euro sign, a stray byte, b
  // Both limits apply and the tighter one wins; npos leaves bytes unlimited. With 3 bytes, "a"
  // takes one and the euro sign would end at 4, so the answer is 1; with 4 bytes it fits.
  const struct {
    std::string s;
    std::size_t chars, bytes, want;
  } cases[] = {
      {"", 5, std::string_view::npos, 0},
      {"abc", 3, std::string_view::npos, 3},
      {"abc", 2, std::string_view::npos, 2},
      {mixed, 2, std::string_view::npos, 4},
      {mixed, 3, std::string_view::npos, 5},  // the stray byte is one character
      {mixed, 9, std::string_view::npos, 6},
      {mixed, 9, 3, 1},  // the euro sign's three bytes do not fit after "a"
      {mixed, 9, 4, 4},
      {mixed, 0, std::string_view::npos, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitLength(c.s, c.chars, c.bytes), c.want) << c.s << " " << c.chars << " " << c.bytes;
}

TEST(Utf8, WritesNoCodePointOutsideUnicode) {
  // Both ends of the surrogate range, the first value past Unicode and the largest 32-bit one.
  // Each is replaced by the three bytes of U+FFFD rather than dropped.
  for (const char32_t c :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    AppendUtf8(out, c);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned long>(c);
  }
}

}  // namespace
}  // namespace platform::text
