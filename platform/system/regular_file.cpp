/*
 * Opens a path only when it is a regular file and reads it in 16 KiB chunks up to a byte limit.
 * readWholeFile joins the two: none when the file is missing, otherwise the bytes or why they
 * could not be had (failed, not regular, too large).
 */
#include "platform/system/regular_file.h"

#include <sys/stat.h>

namespace moletrail {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is
// cleared again once the file is known to be regular.
Descriptor openRegularFile(const std::string& path, ReadStatus& status, int access) {
    // O_NOFOLLOW is added only for writing, so a read may go through a symbolic link.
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

ReadStatus readAll(int fd, std::size_t maxBytes, Bytes& bytes) {
    std::uint8_t buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadStatus::kFailed;
        if (n == 0) return ReadStatus::kRead;
        // Checked before appending, so bytes never passes maxBytes: with maxBytes 10, 8 bytes held
        // and a read of 4, it stops at kTooLarge.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return ReadStatus::kTooLarge;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

std::optional<FileContent> readWholeFile(const std::string& path, std::size_t maxBytes) {
    FileContent content;
    const Descriptor fd = openRegularFile(path, content.status);
    if (fd.get() < 0) {
        if (content.status == ReadStatus::kFailed && errno == ENOENT) return std::nullopt;
        return content;
    }
    content.status = readAll(fd.get(), maxBytes, content.bytes);
    // Partial bytes are dropped, so bytes stays empty unless the status is kRead.
    if (content.status != ReadStatus::kRead) content.bytes.clear();
    return content;
}

}  // namespace moletrail
