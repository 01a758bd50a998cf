#include "platform/system/log.h"

#include "platform/system/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    const char* setting = std::getenv("MOLETRAIL_LOG");
    if (setting && std::string_view(setting) == "quiet") return;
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

void userNotice(std::string_view message) {
    std::string line = program_invocation_short_name;
    line += ": ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

void keepLogIn(const std::string& path) {
    struct stat error {};
    struct stat null {};
    if (::fstat(STDERR_FILENO, &error) != 0 || ::stat("/dev/null", &null) != 0) return;
    if (!S_ISCHR(error.st_mode) || error.st_rdev != null.st_rdev) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

void fatal(std::string_view message) {
    ::unsetenv("MOLETRAIL_LOG");
    logLine(message);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace moletrail
