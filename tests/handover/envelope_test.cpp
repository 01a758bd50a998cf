#include "handover/envelope.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/secure_random.h"

namespace moletrail {
namespace {

const std::string kPassword = "0123456789abcdef0123456789abcdef";

std::string plaintextOf(const OpenedEnvelope& opened) {
    return opened.plaintext ? std::string(textOf(*opened.plaintext)) : "<none>";
}

// An envelope assembled from the primitives, with any version, options byte
// and password bytes, to check the reader against layouts it never writes.
Bytes assemble(std::uint8_t version, std::uint8_t options, std::string_view plaintext,
               std::string_view passwordBytes) {
    Bytes header(34);
    header[0] = version;
    header[1] = options;
    secureRandomBytes(std::span(header).subspan(2));
    const auto key =
        pbkdf2HmacSha1(bytesOf(passwordBytes), std::span(header).subspan(2, 8), 10000, 32);
    const auto hmacKey =
        pbkdf2HmacSha1(bytesOf(passwordBytes), std::span(header).subspan(10, 8), 10000, 32);
    Bytes envelope = header;
    const Bytes ciphertext =
        aes256CbcEncrypt(std::span<const std::uint8_t, 32>(key),
                         std::span(header).subspan<18, 16>(), bytesOf(plaintext));
    envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
    const auto tag = hmacSha256(hmacKey, envelope);
    envelope.insert(envelope.end(), tag.begin(), tag.end());
    return envelope;
}

TEST(EnvelopeTest, SizesAndRoundTrip) {
    for (const auto& [length, size] :
         std::vector<std::pair<std::size_t, std::size_t>>{{0, 82}, {15, 82}, {16, 98}, {33, 114}}) {
        const std::string plaintext(length, 'p');
        const auto envelope = sealEnvelope(bytesOf(plaintext), kPassword);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->size(), size) << length;
        EXPECT_EQ((*envelope)[0], 3);
        EXPECT_EQ((*envelope)[1], 1);
        EXPECT_EQ(plaintextOf(openEnvelope(*envelope, kPassword)), plaintext);
    }
    const auto a = sealEnvelope(bytesOf("same"), kPassword);
    const auto b = sealEnvelope(bytesOf("same"), kPassword);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(sealEnvelope(bytesOf("x"), ""));
}

TEST(EnvelopeTest, WrongPasswordFailsOnTheTag) {
    const auto envelope = sealEnvelope(bytesOf("secret"), kPassword);
    const OpenedEnvelope opened = openEnvelope(*envelope, "another password");
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.failureMessage(), "HMAC Mismatch");
}

// Every byte changed and every truncation: one clean failure each, and never
// a plaintext. With the tag checked first, nothing but the version byte and
// the options byte can give anything but "HMAC Mismatch".
TEST(EnvelopeTest, EveryMutationAndTruncationFails) {
    const std::string plaintext = "ssh_host=example.org&ssh_port=22";
    const auto sealed = sealEnvelope(bytesOf(plaintext), kPassword);
    ASSERT_TRUE(sealed);
    const Bytes& envelope = *sealed;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes changed = envelope;
            changed[i] ^= flip;
            const OpenedEnvelope opened = openEnvelope(changed, kPassword);
            ASSERT_FALSE(opened) << "byte " << i;
            if (i == 0) {
                const bool otherAccepted = changed[0] == 2;
                EXPECT_EQ(opened.failure, otherAccepted ? EnvelopeFailure::kHmacMismatch
                                                        : EnvelopeFailure::kUnknownHeader);
            } else if (i == 1 && flip == 0x01) {
                EXPECT_EQ(opened.failure, EnvelopeFailure::kCipherFailure);  // no key
            } else {
                EXPECT_EQ(opened.failure, EnvelopeFailure::kHmacMismatch) << "byte " << i;
            }
        }
    }
    for (std::size_t length = 0; length < envelope.size(); ++length) {
        const Bytes cut(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(length));
        const OpenedEnvelope opened = openEnvelope(cut, kPassword);
        ASSERT_FALSE(opened) << length;
        EXPECT_FALSE(opened.plaintext);
        EXPECT_EQ(opened.failure, EnvelopeFailure::kHmacMismatch) << length;
    }
}

TEST(EnvelopeTest, ShortAndForeignInputs) {
    struct Case {
        const char* name;
        Bytes input;
        EnvelopeFailure failure;
    };
    Bytes headerAndTag(66, 0);
    headerAndTag[0] = 3;
    headerAndTag[1] = 1;
    Bytes forty(40, 0);
    forty[0] = 3;
    forty[1] = 1;
    const Case cases[] = {
        {"empty", Bytes{}, EnvelopeFailure::kHmacMismatch},
        {"one byte", Bytes{3}, EnvelopeFailure::kHmacMismatch},
        {"forty bytes", forty, EnvelopeFailure::kHmacMismatch},
        {"header and tag only", headerAndTag, EnvelopeFailure::kHmacMismatch},
        {"version 1", Bytes(100, 1), EnvelopeFailure::kUnknownHeader},
        {"version 4", Bytes{4, 1}, EnvelopeFailure::kUnknownHeader},
        {"no password option", Bytes{3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         EnvelopeFailure::kCipherFailure},
    };
    for (const auto& c : cases) {
        const OpenedEnvelope opened = openEnvelope(c.input, kPassword);
        EXPECT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.failure, c.failure) << c.name;
    }
    EXPECT_EQ(openEnvelope(std::nullopt, kPassword).failure, EnvelopeFailure::kHmacMismatch);
}

TEST(EnvelopeTest, VersionTwoAndExtraOptionBits) {
    // ASCII password: version 2 opens exactly like version 3.
    EXPECT_EQ(plaintextOf(openEnvelope(assemble(2, 1, "v2", kPassword), kPassword)), "v2");
    // Non-ASCII password "pässwörd": 10 UTF-8 bytes, 8 UTF-16 units. Version 2
    // derives from the first 8 bytes only.
    const std::string password = "p\xc3\xa4ssw\xc3\xb6rd";
    const std::string leading = password.substr(0, 8);
    EXPECT_EQ(plaintextOf(openEnvelope(assemble(2, 1, "legacy", leading), password)), "legacy");
    EXPECT_FALSE(openEnvelope(assemble(2, 1, "legacy", password), password));
    EXPECT_EQ(plaintextOf(openEnvelope(assemble(3, 1, "current", password), password)), "current");
    // Bits 1-7 of the options byte are ignored when the tag covers them.
    EXPECT_EQ(plaintextOf(openEnvelope(assemble(3, 0xff, "options", kPassword), kPassword)),
              "options");
}

TEST(EnvelopeTest, BadPaddingUnderAValidTagIsACipherFailure) {
    // Only a holder of the password can make a valid tag over bad padding.
    // The plaintext fills one block, so the second block is all padding (0x10
    // sixteen times); changing byte i of the first cipher block changes
    // padding byte i to 0x45. The last byte alone, or an earlier one under a
    // valid last byte: each must be refused.
    for (const std::size_t padByte : {15u, 0u, 7u, 14u}) {
        Bytes envelope = assemble(3, 1, "0123456789abcdef", kPassword);
        const auto hmacKey =
            pbkdf2HmacSha1(bytesOf(kPassword), std::span(envelope).subspan(10, 8), 10000, 32);
        envelope.resize(envelope.size() - 32);
        envelope[34 + padByte] ^= 0x55;
        const auto tag = hmacSha256(hmacKey, envelope);
        envelope.insert(envelope.end(), tag.begin(), tag.end());
        const OpenedEnvelope opened = openEnvelope(envelope, kPassword);
        EXPECT_FALSE(opened) << "padding byte " << padByte;
        EXPECT_EQ(opened.failure, EnvelopeFailure::kCipherFailure) << "padding byte " << padByte;
        EXPECT_NE(opened.cipherStatus, 0) << "padding byte " << padByte;
    }
}

}  // namespace
}  // namespace moletrail
