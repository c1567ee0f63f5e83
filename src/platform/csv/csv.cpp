/*
 * Turns lists of fields into CSV records and passes them to a sink in batches. A field goes
 * through NeedsFormulaGuard, then NeedsQuotes, and is appended to record_; the finished record
 * joins buf_, which Flush empties. Destroying a Writer does not flush, so the caller must call
 * Flush after the last record.
 */
#include "platform/csv/csv.h"

#include <utility>

#include "base/text/utf8.h"

namespace platform::csv {

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const text::Rune first = text::DecodeRune(field, 0);
  return first.valid && text::IsWhiteSpace(first.code);
}

bool IsNumber(std::string_view s) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  };
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  bool mantissa = digits();
  if (at < s.size() && s[at] == '.') {
    ++at;
    // digits() stands first so that it runs even after integer digits; otherwise "1.5" would stop
    // at the 5 and be refused. "5." and ".5" pass, "." does not.
    mantissa = digits() || mantissa;
  }
  if (!mantissa) return false;
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == s.size();
}

bool NeedsFormulaGuard(std::string_view field) {
  if (field.empty()) return false;
  switch (field[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return !IsNumber(field);
    default:
      return false;
  }
}

Writer::Writer(Sink sink, std::size_t bufferSize) : sink_(std::move(sink)), cap_(bufferSize) {
  buf_.reserve(cap_);
}

void Writer::Write(std::span<const std::string_view> fields) {
  record_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record_ += ',';
    std::string_view f = fields[i];
    // Guarding comes before the quote test, so "=a,b" goes out as "'=a,b" inside the quotes. f
    // then views guarded_, which stays unchanged until a later field.
    if (NeedsFormulaGuard(f)) {
      guarded_.assign(1, '\'');
      guarded_ += f;
      f = guarded_;
    }
    if (!NeedsQuotes(f)) {
      record_ += f;
      continue;
    }
    record_ += '"';
    for (std::size_t at = 0; at < f.size(); ++at) {
      switch (f[at]) {
        case '"':
          record_ += "\"\"";
          break;
        case '\r':
          // CR LF, a lone CR and a lone LF are each one line end.
          if (at + 1 < f.size() && f[at + 1] == '\n') ++at;
          record_ += "\r\n";
          break;
        case '\n':
          record_ += "\r\n";
          break;
        default:
          record_ += f[at];
      }
    }
    record_ += '"';
  }
  record_ += "\r\n";
  // Earlier records leave first, which keeps the order when a long record bypasses the buffer.
  if (buf_.size() + record_.size() > cap_) Flush();
  if (record_.size() >= cap_) {
    sink_(record_);
    return;
  }
  buf_ += record_;
}

void Writer::Flush() {
  if (buf_.empty()) return;
  // Emptied first: bytes that the sink failed on are not handed over twice.
  std::string out;
  // Reserved before the swap, so buf_ comes back empty with its capacity in place.
  out.reserve(cap_);
  std::swap(out, buf_);
  sink_(out);
}

}  // namespace platform::csv
