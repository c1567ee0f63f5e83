#include "osprey/writer.h"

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
  std::lock_guard lock(mu_);
  buf_.append(text);
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (debug_only_ && !DebugMode()) continue;
    detail::WritePrepared(buf_.substr(start, nl - start), fixed_);
  }
  buf_.erase(0, start);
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
