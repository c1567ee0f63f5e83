#include "schema/schema.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/printf/printf.h"

namespace schema {
namespace {

// Orders paths as a depth-first walk that reads each folder sorted by name would visit them:
// component by component, so "a/z" sorts by "a" against "a.sql" rather than by "/".
bool WalkOrder(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t ea = a.find('/');
    const std::size_t eb = b.find('/');
    const std::string_view ca = a.substr(0, ea);
    const std::string_view cb = b.substr(0, eb);
    if (ca != cb) return ca < cb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void proc(std::string_view folder, const std::function<void(std::string_view text)>& exec) {
  std::string prefix(folder);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<File> files;
  for (const File& f : Files()) {
    if (f.name.starts_with(prefix)) files.push_back(f);
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return WalkOrder(a.name, b.name); });
  for (const File& f : files) {
    const std::string line = platform::Sprintf("init table: %s\n", BaseName(f.name));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    exec(f.text);
  }
}

}  // namespace schema
