// The platform log: one line on standard error per message, with the time,
// the program's name and its process id. Never standard output, which may
// carry an answer to another program. Messages never contain secrets.
//
// Each line has a level. When standard error is a stream of systemd's
// journal, the line starts with the level as the journal reads it ("<3>"
// for an error) and leaves the time to the journal; anywhere else (a
// terminal, a log file) the line is as above, without the level.
#pragma once

#include <string>
#include <string_view>

namespace moletrail {

// Nothing is written while MOLETRAIL_LOG is "quiet": a front end that
// speaks to a person in its own words sets it (for itself and the programs
// it starts) unless asked to be verbose.
void logError(std::string_view message);    // a job that could not be done
void logWarning(std::string_view message);  // done, but less well than asked
void logNotice(std::string_view message);   // a change a person may look for
void logLine(std::string_view message);     // information
// Detail for finding a fault; written only after setLogVerbose(true).
void logDebug(std::string_view message);
void setLogVerbose(bool verbose);

// A line for the person at the terminal, written even when the log is
// quiet: "program: message". For a wait they must act on (a keyring that
// waits to be unlocked), never for a secret.
void userNotice(std::string_view message);

// For a program started detached (by the login launcher, or a front end)
// whose standard error is the null device: the log goes to `path` instead
// (appended, 0600), so that it is not lost. Nothing changes otherwise.
void keepLogIn(const std::string& path);

// For conditions a working system never meets (a failing random source or
// key derivation): logs the message as an error and ends the process. It is
// written even when the log is quiet.
[[noreturn]] void fatal(std::string_view message);

}  // namespace moletrail
