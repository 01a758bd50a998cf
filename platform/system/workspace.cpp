#include "platform/system/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/system/bundle.h"

namespace moletrail {

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> applications;
    DIR* proc = ::opendir("/proc");
    if (!proc) return applications;
    const uid_t user = ::getuid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        struct stat info {};
        if (::stat(base.c_str(), &info) != 0 || info.st_uid != user) continue;
        char target[4096];
        const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (length <= 0) continue;  // a kernel thread, or gone
        RunningApplication application;
        application.pid = static_cast<pid_t>(pid);
        application.executablePath.assign(target, static_cast<std::size_t>(length));
        if (const auto bundle = bundlePathOfExecutable(application.executablePath)) {
            application.bundleIdentifier = bundleInfoString(*bundle, "CFBundleIdentifier");
        }
        applications.push_back(std::move(application));
    }
    ::closedir(proc);
    return applications;
}

bool launchApplication(const std::string& executablePath) {
    // The grandchild runs the program; the child ends at once, so the
    // program is not our child and outlives us. A pipe closed on exec tells
    // whether the exec succeeded.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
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
        char* const argv[] = {const_cast<char*>(executablePath.c_str()), nullptr};
        ::execv(executablePath.c_str(), argv);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return n == 0;  // closed by a successful exec
}

}  // namespace moletrail
