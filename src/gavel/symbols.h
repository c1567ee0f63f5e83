// The process's one symboliser of call stacks, which names the frames of every failure report
// (see gavel.h). It reads the program's symbol table and debug information once, at its first
// use: the first report, and every report of a burst that comes meanwhile, would wait for that.
#pragma once

namespace gavel {

// Makes the symboliser ready (reads the program's symbols now). Any thread, any number of
// times; blocks until the symbols are read.
void LoadSymbols();

}  // namespace gavel
