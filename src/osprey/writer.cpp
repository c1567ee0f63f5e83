/*
 * Cuts a stream of text into lines and hands each one to the log as an item. Options edit a
 * WriterConfig in the order given, NewWriter folds the result into one attribute set, and Write
 * buffers, splits and emits. Threads share only the buffer, so the lock covers the splitting
 * alone.
 */
#include "osprey/writer.h"

#include <deque>
#include <string>
#include <vector>

namespace osprey {

WriterOption WithWriterDebugMode(bool on) {
  return [on](WriterConfig& c) { c.debug = on; };
}

WriterOption WithWriterAttrs(Attrs attrs) {
  return [attrs = std::move(attrs)](WriterConfig& c) { c.attrs = attrs; };
}

WriterOption WithWriterTrace(std::uint8_t level) {
  return [level](WriterConfig& c) { c.trace = level; };
}

Writer::Writer(Attrs fixed, bool debug_only) : fixed_(std::move(fixed)), debug_only_(debug_only) {
  buf_.reserve(256);
}

void Writer::Write(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    buf_.append(text);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The loop's step still runs after continue, so a suppressed line is erased below and does
      // not surface when debug mode comes on later.
      if (debug_only_ && !DebugMode()) continue;
      lines.push_back(buf_.substr(start, nl - start));
    }
    buf_.erase(0, start);
  }
  if (lines.empty()) return;
  // The lines of one text (a failure report and its stack) go out together, in one write of
  // the handler, whatever other threads write meanwhile.
  std::deque<LogItem> items;
  // These pointers stay valid because emplace_back on a deque leaves its existing elements in
  // place.
  std::vector<LogItem*> order;
  order.reserve(lines.size());
  for (std::string& line : lines) {
    detail::Prepare(items.emplace_back(), std::move(line), fixed_);
    order.push_back(&items.back());
  }
  detail::WriteItems(order);
}

std::shared_ptr<Writer> NewWriter(const std::vector<WriterOption>& options) {
  WriterConfig cfg;
  for (const auto& opt : options)
    if (opt) opt(cfg);
  Attrs fixed;
  if (cfg.trace != 0) fixed.insert_or_assign("trace", Value(std::to_string(cfg.trace)));
  for (const auto& [k, v] : cfg.attrs) fixed.insert_or_assign(k, v);
  return std::make_shared<Writer>(std::move(fixed), cfg.debug);
}

}  // namespace osprey
