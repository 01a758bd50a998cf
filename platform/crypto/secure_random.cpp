/*
 * Fills a buffer from getrandom, looping over partial reads and ending the process through fatal
 * on any failure other than an interrupted call.
 */
#include "platform/crypto/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/system/log.h"

namespace moletrail {

void secureRandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        // An interrupted call is retried with the same remaining range.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) fatal("Unable to generate random bytes: " + std::to_string(errno));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace moletrail
