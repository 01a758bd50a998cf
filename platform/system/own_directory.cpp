/*
 * Checks the directories moletrail keeps its files in: each must be a real directory rather than a
 * symbolic link, be owned by the current user, and have none of the mode bits in closedTo. Each
 * problem comes back as a sentence telling the user what to do. existingDirectoryProblem accepts a
 * path that does not exist, ownDirectoryProblem first tries to create the path, and
 * ownDirectoriesProblem checks the moletrail directory under the state, config and data homes,
 * stopping at the first problem.
 */
#include "platform/system/own_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system/files.h"
#include "platform/system/home.h"

namespace moletrail {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    // Keeps only the permission and special bits, in four digits: a directory with mode 040755
    // prints as "0755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::optional<std::string> problemOf(const std::string& path, const struct stat& info,
                                     mode_t closedTo) {
    if (S_ISLNK(info.st_mode)) {
        return path +
               " is a symbolic link; moletrail keeps its files only in a directory of its "
               "own: remove the link";
    }
    if (!S_ISDIR(info.st_mode)) return path + " is not a directory; remove it or move it away";
    if (info.st_uid != ::getuid()) {
        return path + " belongs to another user (uid " + std::to_string(info.st_uid) +
               "); remove it, or make it yours";
    }
    // Example: closedTo 022 with mode 0775 leaves 0020 set, so the advice is "chmod go-w"; any
    // other closedTo suggests 0700.
    if ((info.st_mode & closedTo) != 0) {
        return path + " is open to other users (mode " + octal(info.st_mode) + "): run 'chmod " +
               (closedTo == 022 ? "go-w" : "0700") + " " + path + "'";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> existingDirectoryProblem(const std::string& path, mode_t closedTo) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // A missing directory counts as no problem; only a path that exists must pass the checks.
        if (errno == ENOENT) return std::nullopt;
        return "cannot look at " + path + ": " + std::strerror(errno);
    }
    return problemOf(path, info, closedTo);
}

std::optional<std::string> ownDirectoryProblem(const std::string& path, mode_t closedTo) {
    // The result of the creation is not checked: the lstat after it decides, and its errno gives
    // the reason when the path still does not exist.
    createPrivateDirectories(path);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    return problemOf(path, info, closedTo);
}

std::optional<std::string> ownDirectoriesProblem() {
    for (const std::string& base : {stateHome(), configHome(), dataHome()}) {
        if (auto problem = existingDirectoryProblem(joinPath(base, "moletrail"))) return problem;
    }
    return std::nullopt;
}

}  // namespace moletrail
