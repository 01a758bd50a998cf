// What a program's entry needs before it loads anything else, using the C
// library only: a program whose entry links just this starts without the
// C++ runtime and the other libraries, and loads its body (a module with
// the rest) only when it needs it.
#pragma once

#include <cstddef>

namespace moletrail::light {

// No core file, and no ptrace or /proc/PID/mem by other processes of the
// user: before anything can hold a secret.
void disableCoreDumps();

// Writes all of `text` to standard output; false when it cannot.
bool writeToStandardOutput(const char* text, std::size_t length);

// Loads the module `fileName` from beside the running program, or from
// ../lib/moletrail in an installed tree, and returns the address of its
// `symbol`; null (with a line on standard error) when either is missing.
void* loadModuleSymbol(const char* fileName, const char* symbol);

}  // namespace moletrail::light
