#include "platform/crypto/secure_random.h"

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/system/log.h"

namespace moletrail {

void secureRandomBytes(std::span<std::uint8_t> out) {
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        fatal("Unable to generate random bytes: " + std::to_string(errno));
    }
}

}  // namespace moletrail
