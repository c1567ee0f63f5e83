// The SQL files of the service's own tables and view, built into the program.
//
// `Files` lists them as compiled in: names are paths below src/ ("schema/device.sql"), texts
// are the files' bytes, one statement each. `proc` walks one folder of them in file-name
// order, the order in which the schema must be created (a view after the table it reads).
// The list is immutable and safe to read from any thread.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace schema {

struct File {
  std::string_view name;  // "/"-separated path, e.g. "schema/tv.sql"
  std::string_view text;
};

// Every embedded file, sorted by name. The storage lives as long as the program.
const std::vector<File>& Files();

// Walks the embedded files below `folder` ("schema"): the folder's entries in file-name order,
// a sub-folder walked in place. For each file it writes "init table: <base name>" and a line
// feed to standard output, then calls exec with the file's text. Whatever exec raises passes
// through and ends the walk.
void proc(std::string_view folder, const std::function<void(std::string_view text)>& exec);

}  // namespace schema
