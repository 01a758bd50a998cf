/*
 * Checks the platform crypto helpers against fixed expected outputs and against OpenSSL itself:
 * PBKDF2-HMAC-SHA1, MD5, streamed SHA-1, HMAC-SHA256, AES-256-CBC with padding, and constant-time
 * comparison. Every result is turned into hex text before comparing, so a failure prints both
 * values readably.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/secure_random.h"

namespace moletrail {
namespace {

// Lets SecureBytes results be compared as plain strings, the same form as the expected literals.
std::string hexOf(const SecureBytes& bytes) {
    return hexText(bytes);
}

// password and salt are std::string so that embedded NUL bytes survive, as in the last vector
// built with explicit lengths 9 and 5. expected holds two hex digits per output byte: length 20
// gives 40 characters.
struct Pbkdf2Vector {
    std::string password;
    std::string salt;
    unsigned iterations;
    std::size_t length;
    const char* expected;
};

// RFC 6070 (all but the 16777216-iteration case).
const Pbkdf2Vector kRfc6070[] = {
    {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
     "56fa6aa75548099dcc37d7f03425e0c3"},
};

TEST(Pbkdf2Test, PublishedVectors) {
    for (const auto& v : kRfc6070) {
        EXPECT_EQ(
            hexOf(pbkdf2HmacSha1(bytesOf(v.password), bytesOf(v.salt), v.iterations, v.length)),
            v.expected)
            << v.password << " / " << v.iterations;
    }
}

// Random passwords (empty, short, exactly one block, longer than a block,
// which HMAC hashes first), salts and lengths against OpenSSL's own PBKDF2.
TEST(Pbkdf2Test, EqualsOpenSslOnRandomInputs) {
    const std::size_t passwordSizes[] = {0, 1, 19, 63, 64, 65, 200};
    for (std::size_t passwordSize : passwordSizes) {
        for (unsigned iterations : {1u, 2u, 3u, 1000u}) {
            Bytes password(passwordSize);
            // Salt sizes run from 8 to 16: size 0 gives 8, 19 gives 9, 200 gives 10.
            Bytes salt(8 + passwordSize % 9);
            secureRandomBytes(password);
            secureRandomBytes(salt);
            // Output lengths run from 1 to 64, so many need more than one 20-byte SHA-1 block:
            // size 65 with 1000 iterations gives 1 + 1455 % 64 = 48 bytes, three blocks.
            const std::size_t length = 1 + (passwordSize * 7 + iterations) % 64;
            Bytes reference(length);
            // OpenSSL returns 1 on success; the assertion makes sure the reference is valid before
            // anything is compared with it. Its API takes int lengths, hence the casts.
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                        static_cast<int>(password.size()), salt.data(),
                                        static_cast<int>(salt.size()), static_cast<int>(iterations),
                                        EVP_sha1(), static_cast<int>(length), reference.data()),
                      1);
            EXPECT_EQ(hexOf(pbkdf2HmacSha1(password, salt, iterations, length)), hexText(reference))
                << passwordSize << " bytes, " << iterations << " iterations";
        }
    }
}

TEST(CryptoTest, DigestsAndHmacOfKnownInputs) {
    EXPECT_EQ(hexText(md5(bytesOf(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hexText(md5(bytesOf("message digest"))), "f96b697d7cb7938d525a2f31aaf161d0");
    // Feeding the text in two update calls checks that finish covers everything given across
    // calls, not just the last piece.
    Sha1Stream sha1;
    sha1.update(bytesOf("a"));
    sha1.update(bytesOf("bc"));
    EXPECT_EQ(hexText(sha1.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // RFC 4231, test case 2.
    EXPECT_EQ(hexText(hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, AesRoundTripAndPaddingRefusal) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 16> iv{};
    secureRandomBytes(key);
    secureRandomBytes(iv);
    for (std::size_t size : {0u, 15u, 16u, 17u}) {
        Bytes plaintext(size, 0x41);
        const Bytes ciphertext = aes256CbcEncrypt(key, iv, plaintext);
        // Padding always adds 1 to 16 bytes, so 0 and 15 bytes become 16, while 16 and 17 become
        // 32.
        EXPECT_EQ(ciphertext.size(), (size / 16 + 1) * 16);
        const Decryption back = aes256CbcDecrypt(key, iv, ciphertext);
        EXPECT_EQ(back.status, 0);
        // The four-iterator std::equal also compares lengths, so an empty plaintext (size 0) is
        // checked too.
        EXPECT_TRUE(std::equal(back.plaintext.begin(), back.plaintext.end(), plaintext.begin(),
                               plaintext.end()));
    }
    // Fifteen bytes are not a whole block, so decryption must report a nonzero status and give
    // back no bytes.
    const Decryption partial = aes256CbcDecrypt(key, iv, Bytes(15));
    EXPECT_NE(partial.status, 0);
    EXPECT_TRUE(partial.plaintext.empty());
}

TEST(CryptoTest, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(bytesOf("abc"), bytesOf("abc")));
    EXPECT_FALSE(constantTimeEqual(bytesOf("abc"), bytesOf("abd")));
    // Inputs of different lengths compare unequal, even when one is a prefix of the other.
    EXPECT_FALSE(constantTimeEqual(bytesOf("abc"), bytesOf("ab")));
}

}  // namespace
}  // namespace moletrail
