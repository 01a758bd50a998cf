// The platform log: one line on standard error per message, with the time,
// the program's name and its process id. Never standard output, which may
// carry an answer to another program. Messages never contain secrets.
#pragma once

#include <string>
#include <string_view>

namespace moletrail {

// Nothing is written while MOLETRAIL_LOG is "quiet": a front end that
// speaks to a person in its own words sets it (for itself and the programs
// it starts) unless asked to be verbose.
void logLine(std::string_view message);

// For conditions a working system never meets (a failing random source or
// key derivation): logs the message and ends the process.
// A line for the person at the terminal, written even when the log is
// quiet: "program: message". For a wait they must act on (a keyring that
// waits to be unlocked), never for a secret.
void userNotice(std::string_view message);

// For a program started detached (by the login launcher, or a front end)
// whose standard error is the null device: the log goes to `path` instead
// (appended, 0600), so that it is not lost. Nothing changes otherwise.
void keepLogIn(const std::string& path);

// It is written even when the log is quiet.
[[noreturn]] void fatal(std::string_view message);

}  // namespace moletrail
