// The log writer: a byte sink that turns every complete line written to it into one record
// of base name "log" (unless its fixed attributes name another). Installed as the report
// writer of gavel at start-up, so each line of a failure report becomes a record.
//
// A writer is safe for concurrent use: its lock keeps its lines whole and in order; the
// records of one write go to the handler together (one write of a file), and no lock of the
// writer is held meanwhile. Writing never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gavel/gavel.h"
#include "osprey/log.h"

namespace osprey {

struct WriterConfig {
  bool debug = false;
  Attrs attrs;
  std::uint8_t trace = 0;  // not set
};
using WriterOption = std::function<void(WriterConfig&)>;

// Write only while debug mode is on (lines are consumed either way).
WriterOption WithWriterDebugMode(bool on);
// Fixed attributes of every record (replacing "trace" of the same key).
WriterOption WithWriterAttrs(Attrs attrs);
// The call-stack level of every record.
WriterOption WithWriterTrace(std::uint8_t level);

class Writer final : public gavel::Writer {
 public:
  Writer(Attrs fixed, bool debug_only);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends text; every complete line becomes a record, a partial line waits for its line
  // feed.
  void Write(std::string_view text) override;

 private:
  const Attrs fixed_;
  const bool debug_only_;
  std::mutex mu_;  // guards buf_; never held while records are written
  std::string buf_;
};

std::shared_ptr<Writer> NewWriter(const std::vector<WriterOption>& options);
template <typename... O>
std::shared_ptr<Writer> NewWriter(O... options) {
  return NewWriter(std::vector<WriterOption>{WriterOption(std::move(options))...});
}

}  // namespace osprey
