#include "platform/system/runtime_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system/own_directory.h"

namespace moletrail {

namespace {

// Without XDG_RUNTIME_DIR (a program started from cron, su or a bare ssh
// session): the login manager's directory of this user, which that
// variable names in the user's sessions, when there is one; otherwise a
// directory in /tmp. Either way every program of the user finds the same one.
std::string runtimeWithoutVariable() {
    const std::string managed = "/run/user/" + std::to_string(::getuid());
    struct stat status {};
    if (::lstat(managed.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::getuid() && (status.st_mode & 077) == 0) {
        return managed + "/moletrail";
    }
    return "/tmp/moletrail-" + std::to_string(::getuid());
}

}  // namespace

std::optional<std::string> runtimeDirectory(std::string& problem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path =
        runtime && *runtime == '/' ? std::string(runtime) + "/moletrail" : runtimeWithoutVariable();
    // Its socket and lock are for this user alone: closed to others even
    // for reading.
    if (auto why = ownDirectoryProblem(path, 077)) {
        problem = std::move(*why);
        return std::nullopt;
    }
    return path;
}

std::optional<InstanceLock> InstanceLock::tryLock(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return InstanceLock(std::move(fd));
}

}  // namespace moletrail
