/*
 * Supplies the low-level text and descriptor helpers used by the logging code. None of them keeps
 * state between calls; `WriteAll` builds its failure text with `ErrnoText`.
 */
#include "osprey/internal/util.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace osprey::internal {

gavel::Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure; the same rest is tried
      // again.
      if (errno == EINTR) continue;
      return gavel::Error(ErrnoText("write", "", errno));
    }
    // After a failure further on, the bytes already taken here stay written.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// An empty path is left out: "write: broken pipe" against "open /a: permission denied".
std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string out(op);
  if (!path.empty()) out += " " + std::string(path);
  return out + ": " + reason;
}

// Yields one part more than there are separators: "a//b" gives "a", "" and "b", and an empty text
// gives one empty part.
std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsOwnFrame(std::string_view line) {
  const auto close = line.find(") ");
  if (close == std::string_view::npos) return false;
  std::string_view name = line.substr(close + 2);
  // A template's demangled name starts with its return type: look at the qualified name
  // before the parameters or template arguments.
  name = name.substr(0, name.find_first_of("(<"));
  // "void osprey::Log<int>(...)" has been cut to "void osprey::Log" and matches after the space.
  // "f(osprey::Value)" has been cut to "f", so a parameter type does not make a frame ours.
  return name.starts_with("osprey::") || name.find(" osprey::") != std::string_view::npos;
}

}  // namespace osprey::internal
