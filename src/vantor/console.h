// The console modes `-export` and `-import`: a short dialogue on standard input and output
// that writes one owner's networks to a package file, or stores a package file for an owner.
//
// They run on the start-up thread after the stores are initialised, in place of the
// service, and return the process's exit status. Failures (no matching network, a file that
// cannot be written or read, a refused import) are raised for the start-up failure slot.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "nimbus/l10n.h"

namespace vantor {

// Where ask scans a word of the answer to: a text takes one word, a number one decimal
// number (a word that is not one leaves 0).
using AskTarget = std::variant<std::string*, std::uint64_t*>;

// Writes prompt and ": " to out, reads one line from in (without its line end) and scans
// its whitespace-separated words into the targets in order (missing words leave the zero
// value). Returns the whole line, "" at the end of input. Raises for a line longer than
// 64 KiB or a read error.
std::string ask(std::istream& in, std::ostream& out, std::string_view prompt,
                std::initializer_list<AskTarget> targets = {});

// The export dialogue: network identifier, owner, output folder (default "export_data",
// relative to the configuration file's folder); writes "<number>.json", or "<owner>.json"
// for all of the owner's networks, whole, whatever their size. Returns 0.
int ConsoleExport(const nimbus::Localizer& loc, std::istream& in, std::ostream& out);

// The import dialogue: package file (relative to the configuration file's folder), owner.
// The file is read whole, as the export wrote it: no bound but the nesting depth of
// platform::ParseOwnJson. Returns 1 when the file cannot be found, after saying so on out; 0
// once imported.
int ConsoleImport(const nimbus::Localizer& loc, std::istream& in, std::ostream& out);

}  // namespace vantor
