#include "platform/system/atomic_file.h"

#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace moletrail {

namespace {

// The file a chain of symbolic links leads to (which may not exist yet);
// `path` itself when it is no link. Gives up after 40 links, as the kernel
// does, and then writes over the last link.
std::string linkTarget(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) break;
        const fs::path target = fs::read_symlink(current, error);
        if (error) break;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current.string();
}

}  // namespace

bool replaceFileAtomically(const std::string& linkOrFile, const std::string& content, mode_t mode) {
    const std::string path = linkTarget(linkOrFile);
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return false;
    const bool written =
        ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    const std::string directory = std::filesystem::path(path).parent_path().string();
    const Descriptor dirFd(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return true;
}

bool linkFileAtomically(const std::string& existing, const std::string& path) {
    // link(2) does not replace, so the new name is made beside `path` and
    // renamed over it. A temporary name is taken from mkstemp and freed for
    // the link; a clash with another program in between fails the link.
    std::string temporary = path + ".XXXXXX";
    const Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd || ::unlink(temporary.c_str()) != 0) return false;
    if (::link(existing.c_str(), temporary.c_str()) != 0) return false;
    const bool renamed = ::rename(temporary.c_str(), path.c_str()) == 0;
    // Renaming a name over another name of the same file leaves both.
    ::unlink(temporary.c_str());
    return renamed;
}

FileLock::FileLock(const std::string& path, bool exclusive)
    : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_) return;
    int result;
    do {
        result = ::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fd_.reset();
}

}  // namespace moletrail
