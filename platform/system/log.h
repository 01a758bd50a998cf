// The platform log: one line on standard error per message, with the time,
// the program's name and its process id. Never standard output, which may
// carry an answer to another program. Messages never contain secrets.
#pragma once

#include <string_view>

namespace moletrail {

void logLine(std::string_view message);

// For conditions a working system never meets (a failing random source or
// key derivation): logs the message and ends the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace moletrail
