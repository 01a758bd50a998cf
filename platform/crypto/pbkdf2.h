// PBKDF2 with HMAC-SHA1 (RFC 8018), the key derivation of sealed envelopes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/secure_buffer.h"

namespace moletrail {

// The HMAC key's inner and outer states are computed once per password, and
// each iteration then costs one SHA-1 block per state, about half the work
// of a general HMAC. Equal to OpenSSL's PKCS5_PBKDF2_HMAC with SHA-1 for
// every input.
SecureBytes pbkdf2HmacSha1(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, unsigned iterations,
                           std::size_t length);

// One key per salt from the same password. The iteration chains of all keys
// run interleaved, so that the processor overlaps their independent SHA-1
// blocks instead of waiting on each one in turn.
std::vector<SecureBytes> pbkdf2HmacSha1(std::span<const std::uint8_t> password,
                                        std::span<const std::span<const std::uint8_t>> salts,
                                        unsigned iterations, std::size_t length);

}  // namespace moletrail
