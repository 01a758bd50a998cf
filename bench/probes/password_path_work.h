// The cryptographic work of askpass-helper's password path, written once over
// a small set of primitives that each probe takes from its candidate
// library: the MD5 of the sealing lock file's attribute text (the hand-over
// password), the two PBKDF2-HMAC-SHA1 keys of the envelope (10000 rounds,
// the four chains interleaved over the SHA-1 compression function), the
// envelope's HMAC-SHA256 tag, and the AES-256-CBC decryption of the sealed
// profile.
#pragma once

#include <cstdint>
#include <cstring>

namespace probe {

// Primitives: md5(data, n, out16), sha1Compress(state5, block64),
// hmacSha256(key, n, data, n, out32), aes256CbcDecrypt(key32, iv16, in, n, out).
template <class Primitives>
int passwordPathWork() {
    const char attributes[] =
        "mode=100600 uid=1000 gid=1000 size=0 dev=259:2 ino=1234567 nlink=1 "
        "mtime=1765432100.123456789 btime=1765432100.123456789";
    std::uint8_t digest[16];
    Primitives::md5(reinterpret_cast<const std::uint8_t*>(attributes), sizeof attributes - 1,
                    digest);
    char password[33];
    for (int i = 0; i < 16; ++i) {
        static const char hex[] = "0123456789abcdef";
        password[2 * i] = hex[digest[i] >> 4];
        password[2 * i + 1] = hex[digest[i] & 15];
    }

    // HMAC-SHA1 key states.
    std::uint8_t pad[64];
    std::uint32_t inner[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::uint32_t outer[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (int i = 0; i < 64; ++i) pad[i] = (i < 32 ? password[i] : 0) ^ 0x36;
    Primitives::sha1Compress(inner, pad);
    for (int i = 0; i < 64; ++i) pad[i] = (i < 32 ? password[i] : 0) ^ 0x5c;
    Primitives::sha1Compress(outer, pad);

    // Four chains (two keys of two blocks); U1 is approximated by one
    // compression each, the 9999 further rounds are the real cost.
    struct Chain {
        std::uint8_t u[20];
        std::uint8_t t[20];
        std::uint8_t innerBlock[64];
        std::uint8_t outerBlock[64];
    } chains[4];
    for (int c = 0; c < 4; ++c) {
        std::memset(&chains[c], c + 1, sizeof chains[c]);
        for (Chain* chain = &chains[c]; chain; chain = nullptr) {
            std::memset(chain->innerBlock, 0, 64);
            chain->innerBlock[20] = 0x80;
            chain->innerBlock[62] = 0x02;
            chain->innerBlock[63] = 0xa0;
            std::memcpy(chain->outerBlock, chain->innerBlock, 64);
        }
    }
    const auto store = [](const std::uint32_t* state, std::uint8_t* out) {
        for (int i = 0; i < 5; ++i) {
            out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
            out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
            out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
            out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
        }
    };
    for (int n = 1; n < 10000; ++n) {
        for (Chain& c : chains) {
            std::uint32_t state[5];
            std::memcpy(state, inner, sizeof state);
            std::memcpy(c.innerBlock, c.u, 20);
            Primitives::sha1Compress(state, c.innerBlock);
            store(state, c.outerBlock);
        }
        for (Chain& c : chains) {
            std::uint32_t state[5];
            std::memcpy(state, outer, sizeof state);
            Primitives::sha1Compress(state, c.outerBlock);
            store(state, c.u);
            for (int i = 0; i < 20; ++i) c.t[i] ^= c.u[i];
        }
    }
    std::uint8_t key[32];
    std::memcpy(key, chains[0].t, 20);
    std::memcpy(key + 20, chains[1].t, 12);

    std::uint8_t sealed[320];
    std::memset(sealed, 0x5a, sizeof sealed);
    std::uint8_t tag[32];
    Primitives::hmacSha256(chains[2].t, 20, sealed, sizeof sealed, tag);
    std::uint8_t plain[320];
    Primitives::aes256CbcDecrypt(key, sealed, sealed + 16, 304, plain);
    return (tag[0] ^ plain[0]) == 0x100 ? 1 : 0;  // never; keeps the work
}

}  // namespace probe
