// SHA1_Init/Update/Transform are deprecated in OpenSSL 3 in favour of the EVP
// interface, which offers no access to a single compression step.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/crypto/pbkdf2.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/crypto/crypto.h"

namespace moletrail {

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kDigestSize = 20;

using Block = std::array<std::uint8_t, kBlockSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

// One output block of one key: its running U value and XOR sum, and the two
// message blocks it feeds through the inner and outer states.
struct Chain {
    Digest u{};
    Digest t{};
    Block innerBlock{};
    Block outerBlock{};
    SHA_CTX scratch{};

    ~Chain() { wipeMemory(this, sizeof *this); }
};

// The HMAC key's inner and outer states, after their one padded key block.
struct KeyedStates {
    SHA_CTX inner{};
    SHA_CTX outer{};

    ~KeyedStates() { wipeMemory(this, sizeof *this); }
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
void prepareFinalBlock(Block& block) {
    block.fill(0);
    block[kDigestSize] = 0x80;
    block[kBlockSize - 2] = 0x02;
    block[kBlockSize - 1] = 0xa0;
}

void keyStates(std::span<const std::uint8_t> password, KeyedStates& states) {
    SecureBytes key(password.begin(), password.end());
    if (key.size() > kBlockSize) {
        Sha1Stream hashed;
        hashed.update(key);
        const Sha1Digest digest = hashed.finish();
        key.assign(digest.begin(), digest.end());
    }
    Block pad{};
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
    }
    SHA1_Init(&states.inner);
    SHA1_Update(&states.inner, pad.data(), kBlockSize);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        pad[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ 0x5c);
    }
    SHA1_Init(&states.outer);
    SHA1_Update(&states.outer, pad.data(), kBlockSize);
    wipeMemory(pad.data(), pad.size());
}

// U1 = HMAC(password, salt || INT(index)), the ordinary way.
void firstU(const KeyedStates& states, std::span<const std::uint8_t> salt, std::uint32_t index,
            Chain& chain) {
    const std::uint8_t counter[4] = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    chain.scratch = states.inner;
    SHA1_Update(&chain.scratch, salt.data(), salt.size());
    SHA1_Update(&chain.scratch, counter, sizeof counter);
    SHA1_Final(chain.u.data(), &chain.scratch);
    chain.scratch = states.outer;
    SHA1_Update(&chain.scratch, chain.u.data(), kDigestSize);
    SHA1_Final(chain.u.data(), &chain.scratch);
    chain.t = chain.u;
    prepareFinalBlock(chain.innerBlock);
    prepareFinalBlock(chain.outerBlock);
}

// U2 ... Un: each message is 20 bytes, so each HMAC is one block through the
// inner state and one through the outer state.
void iterate(const KeyedStates& states, std::span<Chain> chains, unsigned iterations) {
    for (unsigned n = 1; n < iterations; ++n) {
        for (Chain& c : chains) {
            std::memcpy(c.innerBlock.data(), c.u.data(), kDigestSize);
            c.scratch = states.inner;
            SHA1_Transform(&c.scratch, c.innerBlock.data());
            writeState(c.scratch, c.outerBlock.data());
        }
        for (Chain& c : chains) {
            c.scratch = states.outer;
            SHA1_Transform(&c.scratch, c.outerBlock.data());
            writeState(c.scratch, c.u.data());
            for (std::size_t i = 0; i < kDigestSize; ++i) c.t[i] ^= c.u[i];
        }
    }
}

}  // namespace

std::vector<SecureBytes> pbkdf2HmacSha1(std::span<const std::uint8_t> password,
                                        std::span<const std::span<const std::uint8_t>> salts,
                                        unsigned iterations, std::size_t length) {
    KeyedStates states;
    keyStates(password, states);
    const std::size_t blocksPerKey = (length + kDigestSize - 1) / kDigestSize;
    std::vector<Chain> chains(salts.size() * blocksPerKey);
    for (std::size_t k = 0; k < salts.size(); ++k) {
        for (std::size_t b = 0; b < blocksPerKey; ++b) {
            firstU(states, salts[k], static_cast<std::uint32_t>(b + 1),
                   chains[k * blocksPerKey + b]);
        }
    }
    iterate(states, chains, iterations);
    std::vector<SecureBytes> keys(salts.size());
    for (std::size_t k = 0; k < salts.size(); ++k) {
        keys[k].reserve(length);
        for (std::size_t b = 0; b < blocksPerKey; ++b) {
            const Digest& t = chains[k * blocksPerKey + b].t;
            const std::size_t take = std::min(kDigestSize, length - keys[k].size());
            keys[k].insert(keys[k].end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
    return keys;
}

SecureBytes pbkdf2HmacSha1(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, unsigned iterations,
                           std::size_t length) {
    const std::span<const std::uint8_t> salts[] = {salt};
    return std::move(pbkdf2HmacSha1(password, salts, iterations, length).front());
}

}  // namespace moletrail
