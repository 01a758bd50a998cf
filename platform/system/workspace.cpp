#include "platform/system/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/system/bundle.h"
#include "platform/system/descriptor.h"

namespace moletrail {

namespace {

// The real user id of a process, from its status file (readable for every
// process, unlike the /proc entry's owner, which is root for a process
// that made itself non-dumpable).
std::optional<uid_t> processUser(const std::string& base) {
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
            if (end == line.c_str() + 4) return std::nullopt;
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

std::optional<std::string> resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string result(real);
    std::free(real);
    return result;
}

// The program a process runs, as its command line names it: for a process
// whose /proc/PID/exe cannot be read (a non-dumpable one, as our programs
// that hold secrets make themselves). An absolute name is taken as it is
// (links resolved); a bare name is looked up in PATH as a shell would have.
std::optional<std::string> executableFromCommandLine(const std::string& base) {
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(cmdline, first, '\0') || first.empty()) return std::nullopt;
    if (first[0] == '/') return resolved(first);
    if (first.find('/') != std::string::npos)
        return std::nullopt;  // relative to a cwd we cannot see
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string candidate = directories.substr(start, end - start) + "/" + first;
        if (::access(candidate.c_str(), X_OK) == 0) return resolved(candidate);
        start = end + 1;
    }
    return std::nullopt;
}

struct BundleInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> executable;
};

// The bundle's identifier when `program` is its main executable (its
// CFBundleExecutable): the other programs a bundle ships (a front end
// waiting for input, a dialog) are not the application. Each bundle's
// Info.plist is read once per look.
std::optional<std::string> mainExecutableIdentifier(const std::string& bundle,
                                                    const std::string& program,
                                                    std::map<std::string, BundleInfo>& bundles) {
    auto known = bundles.find(bundle);
    if (known == bundles.end()) {
        known = bundles
                    .emplace(bundle, BundleInfo{bundleInfoString(bundle, "CFBundleIdentifier"),
                                                bundleInfoString(bundle, "CFBundleExecutable")})
                    .first;
    }
    if (known->second.executable != program) return std::nullopt;
    return known->second.identifier;
}

}  // namespace

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> applications;
    DIR* proc = ::opendir("/proc");
    if (!proc) return applications;
    const uid_t user = ::getuid();
    std::map<std::string, BundleInfo> bundles;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        if (processUser(base) != user) continue;
        RunningApplication application;
        application.pid = static_cast<pid_t>(pid);
        char target[4096];
        const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (length > 0) {
            application.executablePath.assign(target, static_cast<std::size_t>(length));
        } else if (errno == EACCES) {
            const auto named = executableFromCommandLine(base);
            if (!named) continue;
            application.executablePath = *named;
        } else {
            continue;  // a kernel thread, or gone
        }
        if (const auto bundle = bundlePathOfExecutable(application.executablePath)) {
            application.bundleIdentifier = mainExecutableIdentifier(
                *bundle, std::filesystem::path(application.executablePath).filename(), bundles);
        }
        applications.push_back(std::move(application));
    }
    ::closedir(proc);
    return applications;
}

bool launchApplication(const std::string& executablePath,
                       const std::vector<std::string>& arguments) {
    // The grandchild runs the program; the child ends at once, so the
    // program is not our child and outlives us. A pipe closed on exec tells
    // whether the exec succeeded.
    auto report = openPipe();
    if (!report) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) ::close(null);
        }
        std::vector<char*> argv{const_cast<char*>(executablePath.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(executablePath.c_str(), argv.data());
        const int error = errno;
        (void)!::write(report->writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    report->writeEnd.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report->readEnd.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == 0;  // closed by a successful exec
}

}  // namespace moletrail
