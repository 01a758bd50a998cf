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

// Opens a regular file for reading. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer; it is cleared again once the file is known to be
// regular.
Descriptor openRegularFile(const std::string& path, ReadStatus& status, int access = O_RDONLY) {
    Descriptor fd(::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                           (access == O_RDONLY ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) {
        status = ReadStatus::kFailed;
        return {};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        status = ReadStatus::kFailed;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        status = ReadStatus::kNotRegular;
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    status = ReadStatus::kRead;
    return fd;
}

// Reads up to `maxBytes` into `bytes`; kTooLarge when the file holds more.
ReadStatus readAll(int fd, std::size_t maxBytes, Bytes& bytes) {
    std::uint8_t buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadStatus::kFailed;
        if (n == 0) return ReadStatus::kRead;
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return ReadStatus::kTooLarge;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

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
    if (!::mkdtemp(path.data())) return std::nullopt;
    return path;
}

void removeDirectoryAndFiles(const std::string& path) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::filesystem::remove(entry.path(), error);
    }
    std::filesystem::remove(path, error);
}

std::optional<FileContent> readWholeFile(const std::string& path, std::size_t maxBytes) {
    FileContent content;
    const Descriptor fd = openRegularFile(path, content.status);
    if (fd.get() < 0) {
        if (content.status == ReadStatus::kFailed && errno == ENOENT) return std::nullopt;
        return content;
    }
    content.status = readAll(fd.get(), maxBytes, content.bytes);
    if (content.status != ReadStatus::kRead) content.bytes.clear();
    return content;
}

std::string readFileTail(const std::string& path, std::size_t maxBytes) {
    ReadStatus status = ReadStatus::kRead;
    const Descriptor fd = openRegularFile(path, status);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return "";
    const auto size = static_cast<std::size_t>(info.st_size);
    const off_t start = size > maxBytes ? static_cast<off_t>(size - maxBytes) : 0;
    if (::lseek(fd.get(), start, SEEK_SET) != start) return "";
    Bytes bytes;
    // It may grow while it is read: what came after the size was taken
    // may come too, within twice the bound.
    if (readAll(fd.get(), 2 * maxBytes, bytes) == ReadStatus::kFailed) return "";
    std::string text(bytes.begin(), bytes.end());
    if (text.size() > maxBytes) text.erase(0, text.size() - maxBytes);
    return text;
}

bool truncateWhenLarger(const std::string& path, std::size_t limit) {
    ReadStatus status = ReadStatus::kRead;
    const Descriptor fd = openRegularFile(path, status, O_WRONLY);
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return false;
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
    if (failure) ::unlink(destination.c_str());
    return failure;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace moletrail
