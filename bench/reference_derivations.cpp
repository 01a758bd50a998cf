// The reference process for bench_askpass: a program linked with libcrypto
// that only performs the hand-over's two key derivations through OpenSSL's
// PKCS5_PBKDF2_HMAC, then exits.
#include <openssl/evp.h>

int main() {
    const char password[] = "0123456789abcdef0123456789abcdef";
    const unsigned char salts[2][8] = {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}};
    unsigned char key[32];
    int ok = 1;
    for (const auto& salt : salts) {
        ok &= PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, 10000, EVP_sha1(),
                                sizeof key, key);
    }
    return ok == 1 ? 0 : 1;
}
