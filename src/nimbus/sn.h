// Node serial numbers: the hardware serial of a node and its canonical text.
//
// An `SN` is a plain value (model code, batch code, sequence number); copy it freely. `Parse`
// reports failures as a returned error and never raises. Safe for concurrent use of distinct
// values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gavel/gavel.h"

namespace nimbus {

// The longest serial that a node's row holds, in characters, and the failure for a longer one.
inline constexpr std::size_t kMaxSerialLength = 64;
inline constexpr char kSerialTooLong[] = "serial must not exceed 64 characters";

// Whether text, taken as it is (not parsed), has at most kMaxSerialLength characters; an
// invalid UTF-8 byte counts as one.
bool SerialFits(std::string_view text);

struct SN {
  std::string model;  // upper-case letters, digits, "." and "-"
  std::string batch;  // four or five of 0-9, A, B
  int seq = 0;        // 1..99999 in a valid serial

  // Reads `text` (surrounding white space ignored, any letter case) into this value.
  // Returns none on success; "invalid serial" leaves the value unchanged; "serial sequence
  // overflow" (sequence 0) and "serial must not exceed 64 characters" keep the parts read.
  gavel::Error Parse(std::string_view text);

  // The canonical text: model, batch and the sequence with at least five digits, joined by
  // "-", in upper case.
  std::string String() const;

  bool operator==(const SN&) const = default;
};

}  // namespace nimbus
