// Lists cut into statements. A list of rows or ids goes in statements that keep within the
// server's bounds however long it is: at most kMaxPlaceholders placeholders, and about
// kMaxBytes of values, well inside its packet. Where a statement's count varies it is a power
// of two, as statements are prepared per connection by their text: a connection prepares few
// texts of each. A chunk of a multi-row write is padded up to a power of two by repeating its
// last row, which changes nothing that row had not set; a statement that a repeated row would
// change (a plain insert) goes in pieces of a power of two rows instead (inExactChunks).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string>

namespace tabula {

// The server's bound on the placeholders of one statement.
inline constexpr std::size_t kMaxPlaceholders = 65535;
inline constexpr std::size_t kMaxBytes = 1 << 20;
// Rows of a multi-row write; a row of up to kMaxPlaceholders / kMaxRows placeholders fits.
inline constexpr std::size_t kMaxRows = 64;

// The most of `most` items of `marks` placeholders each that one statement takes (at least one).
constexpr std::size_t rowsAtOnce(std::size_t most, std::size_t marks) {
  return std::max<std::size_t>(1,
                               std::min(most, kMaxPlaceholders / std::max<std::size_t>(marks, 1)));
}

// Calls write(first, count) for consecutive chunks of the n items, in order and every item
// once: a chunk holds at most rowsAtOnce(most, marks) items and about kMaxBytes of values,
// bytes(i) being about the size of item i's (an item beyond kMaxBytes goes alone).
template <class Bytes, class Write>
void cutRows(std::size_t n, std::size_t most, std::size_t marks, Bytes bytes, Write write) {
  most = rowsAtOnce(most, marks);
  for (std::size_t at = 0; at < n;) {
    std::size_t end = at + 1;
    for (std::size_t size = bytes(at); end < n && end - at < most;) {
      size += bytes(end);
      if (size > kMaxBytes) break;
      ++end;
    }
    write(at, end - at);
    at = end;
  }
}

// The bytes of items without a size of their own, such as ids.
inline constexpr auto noBytes = [](std::size_t) { return std::size_t{0}; };

// cutRows of items without a size of their own.
template <class Write>
void cutRows(std::size_t n, std::size_t most, std::size_t marks, Write write) {
  cutRows(n, most, marks, noBytes, write);
}

// As cutRows, in pieces of a power of two items: a chunk, of at most the power of two at or
// below rowsAtOnce(most, marks) items, goes in at most as many pieces as its count has bits.
template <class Bytes, class Write>
void cutPowers(std::size_t n, std::size_t most, std::size_t marks, Bytes bytes, Write write) {
  cutRows(n, std::bit_floor(rowsAtOnce(most, marks)), marks, bytes,
          [&](std::size_t at, std::size_t count) {
            for (std::size_t piece; count > 0; at += piece, count -= piece) {
              piece = std::bit_floor(count);
              write(at, piece);
            }
          });
}

// cutPowers of items without a size of their own.
template <class Write>
void cutPowers(std::size_t n, std::size_t most, std::size_t marks, Write write) {
  cutPowers(n, most, marks, noBytes, write);
}

// The placeholders of an IN list of n items: "(?,?,...)".
inline std::string placeholders(std::size_t n) {
  std::string marks = "(?";
  for (std::size_t i = 1; i < n; ++i) marks += ",?";
  return marks + ")";
}

// The texts of one statement by its padded row count; make(n) writes the text of n rows.
class rowTexts {
 public:
  template <class Make>
  explicit rowTexts(Make make) {
    for (std::size_t k = 0; k < texts_.size(); ++k) texts_[k] = make(std::size_t{1} << k);
  }
  const std::string& Of(std::size_t padded) const { return texts_.at(std::bit_width(padded) - 1); }

 private:
  std::array<std::string, std::bit_width(kMaxRows)> texts_;
};

// Calls write(first, count, padded) for consecutive chunks of the n rows of a multi-row write,
// bytes(i) being about the size of row i's values; a row beyond kMaxBytes goes alone.
template <class Bytes, class Write>
void inChunks(std::size_t n, Bytes bytes, Write write) {
  cutRows(n, kMaxRows, 1, bytes,
          [&](std::size_t at, std::size_t count) { write(at, count, std::bit_ceil(count)); });
}

// As inChunks, without padding: calls write(first, count) for pieces of count rows, count a
// power of two, at most seven pieces for a chunk.
template <class Bytes, class Write>
void inExactChunks(std::size_t n, Bytes bytes, Write write) {
  cutPowers(n, kMaxRows, 1, bytes, write);
}

// Whether inChunks makes one statement of the n rows.
template <class Bytes>
bool oneChunk(std::size_t n, Bytes bytes) {
  if (n > kMaxRows) return false;
  std::size_t chunks = 0;
  cutRows(n, kMaxRows, 1, bytes, [&](std::size_t, std::size_t) { ++chunks; });
  return chunks <= 1;
}

}  // namespace tabula
