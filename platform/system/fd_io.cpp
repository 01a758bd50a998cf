/*
 * writeAll loops write() over the remaining bytes, finishing partial writes and retrying EINTR;
 * writeToStandardOutput only points it at descriptor 1.
 */
#include "platform/system/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace moletrail {

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as a refusal, so the loop cannot spin without
        // progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeToStandardOutput(std::string_view text) {
    return writeAll(STDOUT_FILENO, text);
}

}  // namespace moletrail
