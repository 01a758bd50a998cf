#include "platform/system/marker_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/system/descriptor.h"

namespace moletrail {

namespace {

std::string timeText(const statx_timestamp& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

}  // namespace

bool rewriteMarkerFile(const std::string& path) {
    // O_NONBLOCK: a FIFO put in its place fails at once instead of waiting
    // for a reader; anything but a regular file is refused.
    const Descriptor fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd.get(), 0) != 0) {
        return false;
    }
    // The kernel stamps files with a clock that advances only every few
    // milliseconds; set the precise time ourselves.
    timespec now[2]{};
    clock_gettime(CLOCK_REALTIME, &now[0]);
    now[1] = now[0];
    return ::futimens(fd.get(), now) == 0;
}

std::optional<std::string> fileAttributeText(const std::string& path) {
    struct statx info {};
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &info) != 0) {
        return std::nullopt;
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "mode=%06o uid=%u gid=%u size=%llu dev=%u:%u ino=%llu nlink=%u mtime=%s",
                  static_cast<unsigned>(info.stx_mode), info.stx_uid, info.stx_gid,
                  static_cast<unsigned long long>(info.stx_size), info.stx_dev_major,
                  info.stx_dev_minor, static_cast<unsigned long long>(info.stx_ino), info.stx_nlink,
                  timeText(info.stx_mtime).c_str());
    std::string attributes = text;
    if (info.stx_mask & STATX_BTIME) attributes += " btime=" + timeText(info.stx_btime);
    return attributes;
}

}  // namespace moletrail
