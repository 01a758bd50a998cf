// The password path's work with Nettle: nettle_sha1_compress, md5,
// hmac_sha256 and aes256 in CBC mode.
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include "password_path_work.h"

// Gives the shared password-path workload its four primitives as static functions of one struct,
// each a thin call into Nettle, and main returns whatever that workload returns. The CBC step
// works on a copy of the IV, because Nettle's cbc_decrypt overwrites the IV it is given with the
// last ciphertext block. Nettle takes the output before the input, and the length must be a whole
// number of 16-byte blocks.
struct Primitives {
    static void md5(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
        md5_ctx context;
        md5_init(&context);
        md5_update(&context, n, data);
        md5_digest(&context, MD5_DIGEST_SIZE, out);
    }
    static void sha1Compress(std::uint32_t* state, const std::uint8_t* block) {
        nettle_sha1_compress(state, block);
    }
    static void hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                           std::size_t n, std::uint8_t* out) {
        hmac_sha256_ctx context;
        hmac_sha256_set_key(&context, keyLength, key);
        hmac_sha256_update(&context, n, data);
        hmac_sha256_digest(&context, SHA256_DIGEST_SIZE, out);
    }
    static void aes256CbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                 const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        aes256_ctx context;
        aes256_set_decrypt_key(&context, key);
        std::uint8_t chain[16];
        std::memcpy(chain, iv, 16);
        cbc_decrypt(&context, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), AES_BLOCK_SIZE,
                    chain, n, out, in);
    }
};

int main() {
    return probe::passwordPathWork<Primitives>();
}
