// The password path's work with OpenSSL as the library used it before Nettle: the
// SHA-1 compression through SHA1_Transform, everything else through EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "openssl_sha1_compress.h"
#include "password_path_work.h"

// Gives the shared password-path workload the same four primitives through OpenSSL. MD5,
// HMAC-SHA256 and AES-256-CBC go through EVP and its one-shot calls, and the SHA-1 compression
// goes through a shared helper. Padding is turned off before the single EVP_DecryptUpdate so that
// it writes every whole block instead of holding the last one back for a final call. Lengths are
// cast to int, so they must fit in one. main starts libcrypto without reading its configuration
// file, then runs the workload.
struct Primitives {
    static void md5(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
        unsigned int length = 0;
        EVP_Digest(data, n, out, &length, EVP_md5(), nullptr);
    }
    static void sha1Compress(std::uint32_t* state, const std::uint8_t* block) {
        probe::opensslSha1Compress(state, block);
    }
    static void hmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data,
                           std::size_t n, std::uint8_t* out) {
        unsigned int length = 0;
        HMAC(EVP_sha256(), key, static_cast<int>(keyLength), data, n, out, &length);
    }
    static void aes256CbcDecrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                 const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_DecryptUpdate(context, out, &written, in, static_cast<int>(n));
        EVP_CIPHER_CTX_free(context);
    }
};

int main() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return probe::passwordPathWork<Primitives>();
}
