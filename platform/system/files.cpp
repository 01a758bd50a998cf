/*
 * File-system helpers built on POSIX calls and std::filesystem, with each opened descriptor held
 * in a Descriptor so that every return path closes it. Reads go through openRegularFile and
 * readAll from the included headers, whose ReadStatus describe turns into text. Results are a
 * bool, an empty value, or an optional message built from errno.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"

namespace moletrail {

namespace {

// Only the two statuses named here get fixed text; any other status falls back to errno's message,
// so this must run before anything else changes errno.
std::string describe(ReadStatus status) {
    switch (status) {
        case ReadStatus::kNotRegular:
            return "not a regular file";
        case ReadStatus::kTooLarge:
            return "file too large";
        default:
            return std::strerror(errno);
    }
}

}  // namespace

// Recursion walks toward the root first, so parents are made before the child; `parent != path`
// stops it at "/", whose parent is itself. Each parent's own result is ignored because the final
// is_directory check decides, so a path that exists as a non-directory fails. Example: "/a/b"
// recurses to "/a", then to "/", which already exists.
bool createPrivateDirectories(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return true;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && parent != path) createPrivateDirectories(parent.string());
    ::mkdir(path.c_str(), 0700);
    return std::filesystem::is_directory(path, error);
}

std::optional<std::string> makePrivateDirectory(const std::string& parent,
                                                const std::string& prefix) {
    std::string path = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X's in the string's own buffer and creates the directory with mode
    // 0700, so `path` already holds the final name when it succeeds.
    if (!::mkdtemp(path.data())) return std::nullopt;
    return path;
}

Descriptor createFileForAppending(const std::string& path) {
    // O_TRUNC empties an existing regular file, and O_NOFOLLOW makes the open fail on a final
    // symbolic link; a failed open yields a Descriptor holding -1, which tests false.
    return Descriptor(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool writePrivateFile(const std::string& path, std::string_view content) {
    // O_NONBLOCK: a FIFO put in its place fails at once instead of waiting
    // for a reader. The size is cut only once the file is known to be a
    // regular one, and only when it has content: ext4 takes a file cut to
    // nothing and written again for a replacement and starts writing it to
    // disk when it is closed, which the caller would wait for.
    const Descriptor fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) return false;
    struct stat info {};
    // The chain stops at the first false: a non-regular file is never cut or written, and an
    // already empty file skips ftruncate. A refused write returns false and leaves the file partly
    // written.
    return ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_size == 0 || ::ftruncate(fd.get(), 0) == 0) && writeAll(fd.get(), content);
}

void removeDirectoryAndFiles(const std::string& path) {
    std::error_code error;
    // The error_code overloads never throw: an unreadable directory iterates as empty, and each
    // failed remove, such as a subdirectory with content, is passed over; the final remove then
    // fails if anything is left.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::filesystem::remove(entry.path(), error);
    }
    std::filesystem::remove(path, error);
}

std::optional<std::string> removeFile(const std::string& path) {
    // unlink removes the directory entry itself, so a symbolic link goes and its target stays.
    if (::unlink(path.c_str()) == 0) return std::nullopt;
    return std::string(std::strerror(errno));
}

std::string readFileTail(const std::string& path, std::size_t maxBytes) {
    ReadStatus status = ReadStatus::kRead;
    const Descriptor fd = openRegularFile(path, status);
    struct stat info {};
    // The status filled by openRegularFile is not read here: any failure to open or stat gives an
    // empty string.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return "";
    const auto size = static_cast<std::size_t>(info.st_size);
    // Example: a 10,000-byte file with maxBytes 4,096 is read from offset 5,904; a file no longer
    // than maxBytes is read from offset 0.
    const off_t start = size > maxBytes ? static_cast<off_t>(size - maxBytes) : 0;
    if (::lseek(fd.get(), start, SEEK_SET) != start) return "";
    Bytes bytes;
    // It may grow while it is read: what came after the size was taken
    // may come too, within twice the bound.
    if (readAll(fd.get(), 2 * maxBytes, bytes) == ReadStatus::kFailed) return "";
    std::string text(bytes.begin(), bytes.end());
    // Trims what grew past the measured size, e.g. 5,000 bytes read with maxBytes 4,096 drops the
    // first 904.
    if (text.size() > maxBytes) text.erase(0, text.size() - maxBytes);
    return text;
}

bool truncateWhenLarger(const std::string& path, std::size_t limit) {
    ReadStatus status = ReadStatus::kRead;
    const Descriptor fd = openRegularFile(path, status, O_WRONLY);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return false;
    // A file of exactly `limit` bytes is kept; a small file and a failure both return false.
    if (static_cast<std::size_t>(info.st_size) <= limit) return false;
    return ::ftruncate(fd.get(), 0) == 0;
}

std::optional<std::string> copyFileExclusively(const std::string& source,
                                               const std::string& destination, mode_t mode,
                                               std::size_t maxBytes) {
    ReadStatus status = ReadStatus::kRead;
    const Descriptor in = openRegularFile(source, status);
    if (in.get() < 0) return source + ": " + describe(status);
    const Descriptor out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return destination + ": " + std::strerror(errno);
    std::optional<std::string> failure;
    Bytes bytes;
    status = readAll(in.get(), maxBytes, bytes);
    if (status != ReadStatus::kRead) {
        failure = source + ": " + describe(status);
    } else if (!writeAll(out.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size())) ||
               ::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
        failure = destination + ": " + std::strerror(errno);
    }
    // This is reached only after the exclusive create succeeded, so only a file that this call
    // made is ever removed.
    if (failure) ::unlink(destination.c_str());
    return failure;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when `to` exists, in the same step as
    // the move.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace moletrail
