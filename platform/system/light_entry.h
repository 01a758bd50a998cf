// Loading a program's body from its entry, using the C library only: an
// entry that links just this (with fd_io and process_hardening, which need no
// more) starts without the C++ runtime and the other libraries, and loads its
// body (a module with the rest) only when it needs it.
#pragma once

namespace moletrail::light {

// Loads the module `fileName` from beside the running program, or from
// ../lib/moletrail in an installed tree (as findModule looks, without the
// C++ runtime), and returns the address of its `symbol`; null (with a line
// on standard error) when either is missing.
void* loadModuleSymbol(const char* fileName, const char* symbol);

}  // namespace moletrail::light
