// The system's CSV writer: records in the form of RFC 4180, written through a fixed buffer to
// a sink (a response body, a file).
//
// Fields are separated by "," and every record ends in CR LF. A field is put in double quotes
// when it holds a comma, a double quote, a CR or a LF, or begins with white space (a Unicode
// White_Space code point), so that readers that trim unquoted fields keep it whole; inner
// double quotes are doubled, and every line end inside a quoted field (CR LF, a lone CR or a
// lone LF) is written as CR LF. Other fields go out unchanged; the empty field is empty.
// A field that a spreadsheet would run as a formula (it begins with "=", "+", "-", "@", a
// tab or a CR and does not read as a number) first gets a "'" in front, so that it shows as
// the text it is: the fields are often texts that devices or callers supplied.
//
// A Writer belongs to one thread. It owns its buffer and calls the sink with the buffered bytes
// when the next record would overflow it and on Flush; a record longer than the buffer goes to
// the sink on its own. Whatever the sink raises passes through Write and Flush unchanged; the
// bytes handed to the sink before stay handed over.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform::csv {

// Whether s reads whole as a decimal number: a sign ("+" or "-"), digits with an optional
// fraction (or a fraction alone), and an optional exponent ("-80", "+1.5", ".5", "-2e3").
bool IsNumber(std::string_view s);
// Whether field goes out in double quotes.
bool NeedsQuotes(std::string_view field);
// Whether field goes out with a "'" in front: it begins with "=", "+", "-", "@", a tab or a
// CR, and it is not a decimal number (IsNumber).
bool NeedsFormulaGuard(std::string_view field);

class Writer {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kBufferSize = 4096;

  explicit Writer(Sink sink, std::size_t bufferSize = kBufferSize);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends one record.
  void Write(std::span<const std::string_view> fields);
  void Write(std::initializer_list<std::string_view> fields) {
    Write(std::span<const std::string_view>(fields.begin(), fields.size()));
  }
  // Hands the buffered bytes to the sink (nothing when the buffer is empty).
  void Flush();

 private:
  Sink sink_;
  std::size_t cap_;
  std::string buf_;
  std::string record_;   // the record being formed, kept for its capacity
  std::string guarded_;  // a field with its "'" in front, kept for its capacity
};

}  // namespace platform::csv
