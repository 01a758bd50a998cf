// The password path's work with OpenSSL's low-level calls only (no EVP, so
// no provider initialisation or algorithm fetches): SHA1_Transform, MD5,
// SHA256 for a hand-made HMAC, AES_cbc_encrypt.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/md5.h>

#include "openssl_sha1_compress.h"
#include "password_path_work.h"

// Gives the shared password-path workload the four primitives through OpenSSL's low-level calls,
// building HMAC-SHA256 from two SHA-256 passes. The key is written into a 64-byte block padded
// with zeros. That block is XORed with 0x36 for the inner hash over the data, then with 0x5c for
// the outer hash over the 32-byte inner digest. AES_cbc_encrypt, given AES_DECRYPT, decrypts and
// overwrites the IV it is passed, so it gets a copy. The 256-bit schedule reads 32 key bytes.
struct Primitives {
    static void md5(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
        MD5(data, n, out);
    }
    static void sha1Compress(std::uint32_t* state, const std::uint8_t* block) {
        probe::opensslSha1Compress(state, block);
    }
    static void hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                           std::size_t n, std::uint8_t* out) {
        std::uint8_t pad[64];
        SHA256_CTX context;
        for (int i = 0; i < 64; ++i) pad[i] = (i < static_cast<int>(keyLength) ? key[i] : 0) ^ 0x36;
        SHA256_Init(&context);
        SHA256_Update(&context, pad, 64);
        SHA256_Update(&context, data, n);
        std::uint8_t innerDigest[32];
        SHA256_Final(innerDigest, &context);
        for (int i = 0; i < 64; ++i) pad[i] = (i < static_cast<int>(keyLength) ? key[i] : 0) ^ 0x5c;
        SHA256_Init(&context);
        SHA256_Update(&context, pad, 64);
        SHA256_Update(&context, innerDigest, 32);
        SHA256_Final(out, &context);
    }
    static void aes256CbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                 const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        AES_KEY schedule;
        AES_set_decrypt_key(key, 256, &schedule);
        std::uint8_t chain[16];
        std::memcpy(chain, iv, 16);
        AES_cbc_encrypt(in, out, n, &schedule, chain, AES_DECRYPT);
    }
};

int main() {
    return probe::passwordPathWork<Primitives>();
}
