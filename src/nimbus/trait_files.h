// The property definitions built into the program (src/nimbus/traits/*.yaml), as compiled
// in. Names are paths below src/ ("nimbus/traits/netb_node.yaml"); texts are the files'
// bytes. Immutable, safe to read from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace nimbus::traitfiles {

struct File {
  std::string_view name;
  std::string_view text;
};

// Every embedded definition, sorted by name. The storage lives as long as the program.
const std::vector<File>& Files();

}  // namespace nimbus::traitfiles
