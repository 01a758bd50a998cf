// The SHA-1 compression function through OpenSSL's SHA1_Transform, for the
// OpenSSL probes: OpenSSL exposes no other access to a single block.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdint>

namespace probe {

inline void opensslSha1Compress(std::uint32_t* state, const std::uint8_t* block) {
    SHA_CTX context{};
    context.h0 = state[0], context.h1 = state[1], context.h2 = state[2];
    context.h3 = state[3], context.h4 = state[4];
    SHA1_Transform(&context, block);
    state[0] = context.h0, state[1] = context.h1, state[2] = context.h2;
    state[3] = context.h3, state[4] = context.h4;
}

}  // namespace probe
