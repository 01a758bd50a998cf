// SHA1_Init/Update/Transform are deprecated in OpenSSL 3 in favour of the EVP
// interface, which offers no access to a single compression step.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/pbkdf2.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/crypto.h"

namespace moletrail {

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kDigestSize = 20;

// Everything derived from the password, wiped when the derivation ends.
struct Workspace {
    std::array<std::uint8_t, kBlockSize> pad{};
    SHA_CTX inner{};
    SHA_CTX outer{};
    SHA_CTX scratch{};
    std::array<std::uint8_t, kBlockSize> innerBlock{};
    std::array<std::uint8_t, kBlockSize> outerBlock{};
    std::array<std::uint8_t, kDigestSize> u{};
    std::array<std::uint8_t, kDigestSize> t{};

    ~Workspace() { wipeMemory(this, sizeof *this); }
};

void writeState(const SHA_CTX& state, std::uint8_t* out) {
    const SHA_LONG words[] = {state.h0, state.h1, state.h2, state.h3, state.h4};
    for (std::size_t i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(words[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(words[i]);
    }
}

// A block holding a 20-byte message that follows one 64-byte block, padded
// as SHA-1 pads: 0x80, zeros, and the total length in bits (84 * 8 = 672).
void prepareFinalBlock(std::array<std::uint8_t, kBlockSize>& block) {
    block.fill(0);
    block[kDigestSize] = 0x80;
    block[kBlockSize - 2] = 0x02;
    block[kBlockSize - 1] = 0xa0;
}

}  // namespace

SecureBytes pbkdf2HmacSha1(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, unsigned iterations,
                           std::size_t length) {
    Workspace w;
    SecureBytes key(password.begin(), password.end());
    if (key.size() > kBlockSize) {
        Sha1Stream hashed;
        hashed.update(key);
        const Sha1Digest digest = hashed.finish();
        key.assign(digest.begin(), digest.end());
    }

    for (std::size_t i = 0; i < kBlockSize; ++i) {
        w.pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
    }
    SHA1_Init(&w.inner);
    SHA1_Update(&w.inner, w.pad.data(), kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        w.pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x5c);
    }
    SHA1_Init(&w.outer);
    SHA1_Update(&w.outer, w.pad.data(), kBlockSize);

    SecureBytes out;
    out.reserve(length);
    for (std::uint32_t blockIndex = 1; out.size() < length; ++blockIndex) {
        // U1 = HMAC(password, salt || INT(blockIndex)), the ordinary way.
        const std::uint8_t index[4] = {static_cast<std::uint8_t>(blockIndex >> 24),
                                       static_cast<std::uint8_t>(blockIndex >> 16),
                                       static_cast<std::uint8_t>(blockIndex >> 8),
                                       static_cast<std::uint8_t>(blockIndex)};
        w.scratch = w.inner;
        SHA1_Update(&w.scratch, salt.data(), salt.size());
        SHA1_Update(&w.scratch, index, sizeof index);
        SHA1_Final(w.u.data(), &w.scratch);
        w.scratch = w.outer;
        SHA1_Update(&w.scratch, w.u.data(), kDigestSize);
        SHA1_Final(w.u.data(), &w.scratch);
        w.t = w.u;

        // U2 ... Un: each message is 20 bytes, so each HMAC is one block
        // through the inner state and one through the outer state.
        prepareFinalBlock(w.innerBlock);
        prepareFinalBlock(w.outerBlock);
        for (unsigned n = 1; n < iterations; ++n) {
            std::memcpy(w.innerBlock.data(), w.u.data(), kDigestSize);
            w.scratch = w.inner;
            SHA1_Transform(&w.scratch, w.innerBlock.data());
            writeState(w.scratch, w.outerBlock.data());
            w.scratch = w.outer;
            SHA1_Transform(&w.scratch, w.outerBlock.data());
            writeState(w.scratch, w.u.data());
            for (std::size_t i = 0; i < kDigestSize; ++i) w.t[i] ^= w.u[i];
        }
        const std::size_t take = std::min(kDigestSize, length - out.size());
        out.insert(out.end(), w.t.begin(), w.t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

}  // namespace moletrail
