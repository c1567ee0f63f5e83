// The service's version record (release number, commit, branch) and the version text made
// from it.
//
// The record reaches the rest of the system only through nimbus::SysVer: InitVersion sets the
// text during program initialisation, before anything reads it. Safe to call from any thread;
// nothing here raises.
#pragma once

#include <string>

namespace vantor {

// Sets the process's version text from this build's record and returns it ("V901.26dez45").
std::string InitVersion();

}  // namespace vantor
