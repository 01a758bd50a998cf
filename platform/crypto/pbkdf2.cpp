#include "platform/crypto/pbkdf2.h"

#include <nettle/hmac.h>
#include <nettle/sha1.h>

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
using State = std::array<std::uint32_t, 5>;

// One output block of one key: its running U value and XOR sum, and the two
// message blocks it feeds through the inner and outer states.
struct Chain {
    Digest u{};
    Digest t{};
    Block innerBlock{};
    Block outerBlock{};
    State scratch{};

    ~Chain() { wipeMemory(this, sizeof *this); }
};

// The HMAC of the password: its inner and outer SHA-1 states after their one
// padded key block, which every iteration starts from.
struct KeyedStates {
    hmac_sha1_ctx hmac{};
    State inner{};
    State outer{};

    ~KeyedStates() { wipeMemory(this, sizeof *this); }
};

// The state's five words as SHA-1 writes its digest: big-endian. With the
// compression function running on SHA instructions, this store is a good
// part of each round, so it moves whole words.
void writeState(const State& state, std::uint8_t* out) {
    std::uint32_t words[5];
    for (std::size_t i = 0; i < 5; ++i) words[i] = __builtin_bswap32(state[i]);
    std::memcpy(out, words, sizeof words);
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
    hmac_sha1_set_key(&states.hmac, password.size(), password.data());
    std::copy(std::begin(states.hmac.inner.state), std::end(states.hmac.inner.state),
              states.inner.begin());
    std::copy(std::begin(states.hmac.outer.state), std::end(states.hmac.outer.state),
              states.outer.begin());
}

// U1 = HMAC(password, salt || INT(index)), the ordinary way.
void firstU(const KeyedStates& states, std::span<const std::uint8_t> salt, std::uint32_t index,
            Chain& chain) {
    const std::uint8_t counter[4] = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    hmac_sha1_ctx hmac = states.hmac;
    hmac_sha1_update(&hmac, salt.size(), salt.data());
    hmac_sha1_update(&hmac, sizeof counter, counter);
    hmac_sha1_digest(&hmac, kDigestSize, chain.u.data());
    wipeMemory(&hmac, sizeof hmac);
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
            nettle_sha1_compress(c.scratch.data(), c.innerBlock.data());
            writeState(c.scratch, c.outerBlock.data());
        }
        for (Chain& c : chains) {
            c.scratch = states.outer;
            nettle_sha1_compress(c.scratch.data(), c.outerBlock.data());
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
