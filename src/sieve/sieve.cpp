/*
 * Compiles a wildcard pattern into alternating literal and wildcard rules and matches a whole
 * subject against them in one forward pass. Match walks the rules with a byte position and a
 * search mode that a wildcard leaves for the literal after it; Find does the search. The matcher
 * keeps a copy of the subject and the byte spans its wildcards took, which Capture and SpanAt read
 * until the next Match. Because Match writes to the matcher, two threads must not use one at once.
 */
#include "sieve/sieve.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/printf/printf.h"
#include "base/text/utf8.h"

namespace sieve {
namespace {

using platform::text::AppendUtf8;
using platform::text::DecodeRune;

// Invalid bytes read as this; no element matches it.
constexpr char32_t kBad = platform::text::kRuneError;

std::size_t Utf8Len(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// Capitals outside the contiguous ranges and their small letters, sorted by capital.
struct Pair {
  char32_t cap, small;
};
constexpr std::array<Pair, 68> kFoldTable = {{
    {0x00C0, 0x00E0}, {0x00C1, 0x00E1}, {0x00C2, 0x00E2}, {0x00C4, 0x00E4}, {0x00C5, 0x00E5},
    {0x00C6, 0x00E6}, {0x00C7, 0x00E7}, {0x00C8, 0x00E8}, {0x00C9, 0x00E9}, {0x00CA, 0x00EA},
    {0x00CB, 0x00EB}, {0x00CC, 0x00EC}, {0x00CD, 0x00ED}, {0x00CE, 0x00EE}, {0x00CF, 0x00EF},
    {0x00D0, 0x00F0}, {0x00D1, 0x00F1}, {0x00D3, 0x00F3}, {0x00D4, 0x00F4}, {0x00D5, 0x00F5},
    {0x00D6, 0x00F6}, {0x00D8, 0x00F8}, {0x00D9, 0x00F9}, {0x00DB, 0x00FB}, {0x00DC, 0x00FC},
    {0x00DD, 0x00FD}, {0x00DE, 0x00FE}, {0x0100, 0x0101}, {0x0102, 0x0103}, {0x0104, 0x0105},
    {0x0106, 0x0107}, {0x010C, 0x010D}, {0x010E, 0x010F}, {0x0110, 0x0111}, {0x0112, 0x0113},
    {0x0116, 0x0117}, {0x0118, 0x0119}, {0x011A, 0x011B}, {0x012A, 0x012B}, {0x012E, 0x012F},
    {0x0130, 0x0069}, {0x0139, 0x013A}, {0x013D, 0x013E}, {0x0141, 0x0142}, {0x0143, 0x0144},
    {0x0147, 0x0148}, {0x014C, 0x014D}, {0x0152, 0x0153}, {0x0154, 0x0155}, {0x0158, 0x0159},
    {0x015A, 0x015B}, {0x0160, 0x0161}, {0x0164, 0x0165}, {0x016A, 0x016B}, {0x016E, 0x016F},
    {0x0172, 0x0173}, {0x0178, 0x00FF}, {0x0179, 0x017A}, {0x017B, 0x017C}, {0x0218, 0x0219},
    {0x021A, 0x021B}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE}, {0x038A, 0x03AF},
    {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
}};

bool IsMeta(char32_t c, bool extended) {
  return c == '*' || c == '?' || (extended && (c == '+' || c == '.'));
}

}  // namespace

// Maps one character to one and returns a character without a small form here unchanged. In the
// ranges the small letter lies at a fixed distance: 0x41 gives 0x61, and 0x531 gives 0x561.
char32_t Fold(char32_t c) {
  if ((c >= 0x41 && c <= 0x5A) || (c >= 0x391 && c <= 0x3A9) || (c >= 0x410 && c <= 0x42F) ||
      (c >= 0xFF21 && c <= 0xFF3A))
    return c + 32;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  const auto it = std::lower_bound(kFoldTable.begin(), kFoldTable.end(), c,
                                   [](const Pair& p, char32_t v) { return p.cap < v; });
  if (it != kFoldTable.end() && it->cap == c) return it->small;
  return c;
}

void CaseInsensitive(Matcher& m) { m.fold_ = true; }
void Extended(Matcher& m) { m.extm_ = true; }

// On an error the returned matcher has no rules, and Match accepts every subject with such a
// matcher, so the error must be tested first.
std::pair<Matcher, gavel::Error> Compile(std::string_view pattern,
                                         const std::vector<Option>& options) {
  Matcher m;
  for (const Option opt : options) opt(m);

  // Elements as read: a literal (characters) or a run (metacharacters as text).
  struct Element {
    bool run = false;
    std::vector<char32_t> chars;
    std::string meta;
  };
  std::vector<Element> elems;
  Element cur;
  const auto close = [&] {
    // Empty elements are dropped here, so no literal rule has length 0; Find takes remainders by
    // that length.
    if (!cur.chars.empty() || !cur.meta.empty()) elems.push_back(std::move(cur));
    cur = Element{};
  };
  const auto literal = [&](char32_t c) {
    if (cur.run) close();
    cur.chars.push_back(c);
  };

  for (std::size_t i = 0; i < pattern.size();) {
    const platform::text::Rune rc = DecodeRune(pattern, i);
    const char32_t c = rc.code;
    i += rc.size;
    if (IsMeta(c, m.extm_)) {
      if (!cur.run) close();
      cur.run = true;
      // Neighbouring wildcards gather in one run, so that "*?" can be told from "*" and a run such
      // as "**" is refused below.
      cur.meta += static_cast<char>(c);
    } else if (c == '\\' && m.extm_) {
      if (i >= pattern.size()) return {Matcher{}, gavel::Error("dangling escape")};
      const platform::text::Rune re = DecodeRune(pattern, i);
      const char32_t e = re.code;
      i += re.size;
      if (!IsMeta(e, true) && e != '\\')
        return {Matcher{}, gavel::Error(platform::Sprintf("cannot escape '%c'",
                                                          static_cast<std::int32_t>(e)))};
      literal(e);
    } else if (!m.extm_ && (c == '+' || c == '.' || c == '\\')) {
      literal(c);
    } else {
      literal(m.fold_ ? Fold(c) : c);
    }
  }
  close();

  std::size_t metas = 0;
  for (std::size_t k = 0; k < elems.size(); ++k) {
    Element& e = elems[k];
    Matcher::Rule r;
    if (!e.run) {
      r.subj = std::move(e.chars);
      r.ring.assign(r.subj.size(), 0);
      r.starts.assign(r.subj.size(), 0);
      for (const char32_t c : r.subj) r.slen += Utf8Len(c);
    } else if (e.meta.size() == 1) {
      r.verb = e.meta[0];
    } else if (e.meta.size() == 2 && m.extm_ && (e.meta == "*?" || e.meta == "+?")) {
      r.verb = e.meta[0];
      // A lazy search needs a literal to stop at; a trailing "*?" takes the rest as "*" does.
      r.stop = k + 1 < elems.size();
    } else if (e.meta.size() == 2 && !m.extm_) {
      return {Matcher{},
              gavel::Error(platform::Sprintf("bad pattern '%s' for simple mode", e.meta))};
    } else {
      return {Matcher{}, gavel::Error(platform::Sprintf("bad pattern '%s'", e.meta))};
    }
    if (r.verb) ++metas;
    m.rules_.push_back(std::move(r));
  }
  // Slot 0 is the whole subject and each wildcard run has one more: "a*b?" gets three.
  m.catch_.assign(metas + 1, Matcher::Span{-1, -1});
  return {std::move(m), gavel::Error()};
}

bool Matcher::Fail() {
  subj_.clear();
  std::fill(catch_.begin(), catch_.end(), Span{-1, -1});
  return false;
}

// Searches for the literal from pos with a ring of the last n characters, so the subject is
// decoded without stepping back. Anchored accepts only the first full window, lazy returns the
// first match, and greedy reads on and keeps the last: for "ab" in "xabab" from 0, lazy gives
// bytes 1 to 3 and greedy 3 to 5.
bool Matcher::Find(Rule& r, std::size_t pos, Mode mode, std::size_t& begin, std::size_t& end) {
  const std::size_t n = r.subj.size();
  std::size_t filled = 0, head = 0;  // head: the slot of the oldest character
  bool found = false;
  std::size_t p = pos;
  while (p < subj_.size()) {
    const platform::text::Rune rc = DecodeRune(subj_, p);
    const std::size_t w = rc.size;
    char32_t c = rc.code;
    if (c == kBad) break;
    if (fold_) c = Fold(c);
    const std::size_t slot = (head + filled) % n;
    if (filled < n) {
      ++filled;
    } else {
      head = (head + 1) % n;
    }
    r.ring[slot] = c;
    // Offsets are kept in the subject's own bytes, since folding may change the encoded length:
    // 0x0130 takes two bytes, its small letter one.
    r.starts[slot] = p;
    p += w;
    if (filled < n) continue;
    bool same = true;
    for (std::size_t k = 0; k < n && same; ++k) same = r.ring[(head + k) % n] == r.subj[k];
    if (same) {
      found = true;
      begin = r.starts[head];
      end = p;
      if (mode != Mode::kGreedy) return true;
    } else if (mode == Mode::kAnchored) {
      return false;
    }
  }
  return found;
}

// True only if the rules cover the subject to its end, an empty pattern aside. The extended
// pattern "a*?b*" on "a1b2b3" captures "1" and "2b3"; with "a*b*" the first wildcard reaches to
// the last "b", and the captures are "1b2" and "3".
bool Matcher::Match(std::string_view subject) {
  if (rules_.empty()) {
    // An empty pattern matches every subject and leaves no span, not even slot 0.
    Fail();
    return true;
  }
  subj_.assign(subject);
  catch_[0] = {0, static_cast<std::ptrdiff_t>(subj_.size())};

  const std::size_t size = subj_.size();
  std::size_t p = 0, span = 0;
  Mode mode = Mode::kAnchored;
  const Rule* prev = nullptr;
  const auto last = [&](std::size_t i) { return i + 1 == rules_.size(); };

  for (std::size_t i = 0; i < rules_.size(); prev = &rules_[i], ++i) {
    Rule& r = rules_[i];
    if (r.verb == 0) {
      std::size_t begin = 0, end = 0;
      if (!Find(r, p, mode, begin, end)) return Fail();
      // A "*" or "+" gets its end only now, where the literal after it begins.
      if (prev && (prev->verb == '*' || prev->verb == '+')) catch_[span].second = begin;
      p = end;
      mode = Mode::kAnchored;
      continue;
    }
    Span& s = catch_[++span];
    // At the end of the subject "?" may take nothing, but only as the last rule; before the end it
    // takes one character.
    if (r.verb == '?' && p >= size) {
      s = {static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(p)};
      return last(i) ? true : Fail();
    }
    if (r.verb != '*') {  // ".", "?" and "+" consume one character first
      if (p >= size) return Fail();
      const platform::text::Rune rc = DecodeRune(subj_, p);
      const std::size_t w = rc.size;
      if (rc.code == kBad) return Fail();
      s = {static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(p + w)};
      p += w;
      mode = Mode::kAnchored;
      if (r.verb != '+') continue;
      s.second = static_cast<std::ptrdiff_t>(p);
    } else {
      s = {static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(p)};
    }
    // "*", and "+" after its first character.
    if (p >= size) return last(i) ? true : Fail();
    mode = r.stop ? Mode::kLazy : Mode::kGreedy;
  }

  if (p >= size) return true;
  if (prev->verb == '*' || prev->verb == '+') {
    catch_[span].second = static_cast<std::ptrdiff_t>(size);
    return true;
  }
  return Fail();
}

// Writes extended syntax in either mode, so the simple pattern "a.b" reads "a\.b"; folded literals
// come out in small letters.
std::string Matcher::String() const {
  std::string out;
  for (const Rule& r : rules_) {
    if (r.verb) {
      out += r.verb;
      if (r.stop) out += '?';
      continue;
    }
    for (const char32_t c : r.subj) {
      if (c == '*' || c == '+' || c == '.' || c == '?' || c == '\\') out += '\\';
      AppendUtf8(out, c);
    }
  }
  return out;
}

Matcher::Span Matcher::SpanAt(std::size_t i) const {
  return i < catch_.size() ? catch_[i] : Span{-1, -1};
}

// An unset span and an empty one both read as an empty text; SpanAt tells them apart by its -1.
std::string Matcher::Capture(std::size_t i) const {
  const Span s = SpanAt(i);
  if (s.first < 0 || s.second < s.first || static_cast<std::size_t>(s.second) > subj_.size())
    return "";
  return subj_.substr(s.first, s.second - s.first);
}

}  // namespace sieve
