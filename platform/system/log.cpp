#include "platform/system/log.h"

#include "platform/system/fd_io.h"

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
    std::snprintf(text + length, sizeof text - length, ".%03ld", now.tv_nsec / 1000000);
    return text;
}

}  // namespace

void logLine(std::string_view message) {
    std::string line = timestamp();
    line += ' ';
    line += program_invocation_short_name;
    line += '[' + std::to_string(::getpid()) + "]: ";
    line += message;
    line += '\n';
    // One write for the whole line, so that lines of concurrent processes do
    // not interleave.
    writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
    logLine(message);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace moletrail
