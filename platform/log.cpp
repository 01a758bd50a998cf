/*
 * Builds each log line from local time with milliseconds, the program's short name, its pid and
 * the message, then writes it to stderr; fatal logs one line and exits.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace moletrail {

namespace {

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // strftime returns the length without the terminator, so the milliseconds are appended there:
    // a tv_nsec of 123456789 gives ".123".
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000);
    return text;
}

// One write(2) for the whole line, so that lines of concurrent processes do
// not interleave.
void writeAll(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An interrupted write is retried, while any other error or a zero-length write drops the
        // rest of the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void logLine(std::string_view message) {
    std::string line = timestamp();
    line += ' ';
    line += program_invocation_short_name;
    line += '[' + std::to_string(::getpid()) + "]: ";
    line += message;
    line += '\n';
    writeAll(line);
}

void fatal(std::string_view message) {
    logLine(message);
    // _Exit runs no atexit handlers and flushes no stdio buffers, but the line has already gone
    // out through write(2).
    std::_Exit(EXIT_FAILURE);
}

}  // namespace moletrail
