// UTF-8 decoding and encoding, the one reader of UTF-8 sequences in the system.
//
// A sequence is valid when it is the shortest form of a code point up to U+10FFFF that is
// not a surrogate (U+D800..U+DFFF); anything else (a stray or truncated byte, an overlong
// form, a surrogate, a value past U+10FFFF) reads as U+FFFD of one byte, so a decoder loop
// always moves on. Pure functions, safe for concurrent use; nothing here throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The replacement character that stands for an invalid sequence.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded sequence.
struct Rune {
  char32_t code;     // the code point; kRuneError when the sequence is invalid
  std::size_t size;  // bytes read, 1 to 4; 1 when the sequence is invalid
  bool valid;        // false for an invalid sequence (a valid U+FFFD is 3 bytes long)
};

// Decodes the sequence that starts at s[pos]; pos must be less than s.size().
Rune DecodeRune(std::string_view s, std::size_t pos);

// True when every byte of s belongs to a valid sequence.
bool ValidUtf8(std::string_view s);

// The length in bytes of the longest start of s that has at most chars characters and at
// most bytes bytes and ends between two sequences (an invalid byte counts as a character):
// s.size() when s fits. A column that counts characters holds s.substr(0, that).
std::size_t FitLength(std::string_view s, std::size_t chars,
                      std::size_t bytes = std::string_view::npos);

// Appends the UTF-8 form of c; a surrogate or a value past U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

// Whether c is Unicode White_Space (the ASCII blanks and controls \t to \r, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
bool IsWhiteSpace(char32_t c);

}  // namespace platform::text
