#include "platform/system/runtime_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace moletrail {

namespace {

// Makes `path` (its parent exists) as a 0700 directory, or accepts it when
// it is already one of ours and closed to others.
bool privateDirectory(const std::string& path, std::string& problem) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        problem = path + " is not a directory of this user";
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        problem = path + " is open to other users (it must be 0700)";
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> runtimeDirectory(std::string& problem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = runtime && *runtime == '/'
                                 ? std::string(runtime) + "/moletrail"
                                 : "/tmp/moletrail-" + std::to_string(::getuid());
    if (!privateDirectory(path, problem)) return std::nullopt;
    return path;
}

std::optional<InstanceLock> InstanceLock::tryLock(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return InstanceLock(std::move(fd));
}

}  // namespace moletrail
