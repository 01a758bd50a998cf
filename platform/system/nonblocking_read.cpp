/*
 * Reads whatever a descriptor holds right now, up to `limit` bytes, after switching it to
 * non-blocking, and leaves it non-blocking.
 */
#include "platform/system/nonblocking_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace moletrail {

std::string readAvailable(int fd, std::size_t limit, bool& ended) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buffer[16384];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte read (end of input) or any error other than EAGAIN or EWOULDBLOCK sets
        // `ended`; an empty pipe just stops the loop. `ended` is never cleared here.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        break;
    }
    return text;
}

}  // namespace moletrail
