// What the standalone load drivers in bench/ share: their flags and their percentiles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace support {

// The value after "--name" among the arguments, or def.
inline std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return def;
}

// The p-quantile (0 to 1) of v, 0 when v is empty; reorders v.
inline double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

}  // namespace support
