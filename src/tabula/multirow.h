// Multi-row statements: a batch of rows is written in chunks of at most kMaxRows rows and
// about kMaxBytes of values, so that no statement outgrows the server's packet whatever the
// batch. A chunk is padded up to a power of two by repeating its last row, which changes
// nothing that row had not set, so that a connection prepares at most seven texts of each
// statement. For a statement that a repeated row would change (a plain insert), inExactChunks
// cuts each chunk into pieces of a power of two rows instead.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string>

namespace tabula {

inline constexpr std::size_t kMaxRows = 64;
inline constexpr std::size_t kMaxBytes = 1 << 20;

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

// Calls write(first, count, padded) for consecutive chunks of the n rows, bytes(i) being about
// the size of row i's values; a row beyond kMaxBytes goes alone.
template <class Bytes, class Write>
void inChunks(std::size_t n, Bytes bytes, Write write) {
  for (std::size_t at = 0; at < n;) {
    std::size_t end = at + 1;
    for (std::size_t size = bytes(at); end < n && end - at < kMaxRows;) {
      size += bytes(end);
      if (size > kMaxBytes) break;
      ++end;
    }
    write(at, end - at, std::bit_ceil(end - at));
    at = end;
  }
}

// As inChunks, without padding: calls write(first, count) for pieces of count rows, count a
// power of two, at most seven pieces for a chunk.
template <class Bytes, class Write>
void inExactChunks(std::size_t n, Bytes bytes, Write write) {
  inChunks(n, bytes, [&](std::size_t at, std::size_t count, std::size_t) {
    for (std::size_t piece; count > 0; at += piece, count -= piece) {
      piece = std::bit_floor(count);
      write(at, piece);
    }
  });
}

// Whether inChunks makes one statement of the n rows.
template <class Bytes>
bool oneChunk(std::size_t n, Bytes bytes) {
  if (n > kMaxRows) return false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < n; ++i) size += bytes(i);
  return n <= 1 || size <= kMaxBytes;
}

}  // namespace tabula
