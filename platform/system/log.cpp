#include "platform/system/log.h"

#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

// The journal's priorities, as syslog numbers them.
enum class Level { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

std::atomic<bool> verboseLog{false};

bool wholeNumber(std::string_view text, std::uint64_t& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Whether standard error is the journal stream that the service manager
// gave us: it names that stream's device and inode ("DEV:INODE") in
// JOURNAL_STREAM. The variable is inherited by children whose standard
// error goes elsewhere (ssh's askpass helper, a redirect), so the
// descriptor itself must still be that stream. Asked for every line:
// keepLogIn can move standard error, and a line is rare enough.
bool standardErrorIsJournal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (!named) return false;
    const std::string_view stream(named);
    const std::size_t colon = stream.find(':');
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos || !wholeNumber(stream.substr(0, colon), device) ||
        !wholeNumber(stream.substr(colon + 1), inode)) {
        return false;
    }
    struct stat info {};
    return ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void logAt(Level level, std::string_view message) {
    const char* setting = std::getenv("MOLETRAIL_LOG");
    if (setting && std::string_view(setting) == "quiet") return;
    if (level == Level::kDebug && !verboseLog) return;
    std::string line;
    if (standardErrorIsJournal()) {
        // The journal stamps the time itself. The program and pid stay:
        // the programs we start (askpass-helper under ssh) write to the same
        // stream, which the journal credits to the service's own process.
        line = '<' + std::to_string(static_cast<int>(level)) + '>';
    } else {
        line = timestamp() + ' ';
    }
    line += program_invocation_short_name;
    line += '[' + std::to_string(::getpid()) + "]: ";
    line += message;
    line += '\n';
    // One write for the whole line, so that lines of concurrent processes do
    // not interleave.
    writeAll(STDERR_FILENO, line);
}

}  // namespace

void logError(std::string_view message) {
    logAt(Level::kError, message);
}

void logWarning(std::string_view message) {
    logAt(Level::kWarning, message);
}

void logNotice(std::string_view message) {
    logAt(Level::kNotice, message);
}

void logLine(std::string_view message) {
    logAt(Level::kInfo, message);
}

void logDebug(std::string_view message) {
    logAt(Level::kDebug, message);
}

void setLogVerbose(bool verbose) {
    verboseLog = verbose;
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
    const Descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) ::dup2(fd.get(), STDERR_FILENO);
}

void fatal(std::string_view message) {
    ::unsetenv("MOLETRAIL_LOG");
    logError(message);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace moletrail
