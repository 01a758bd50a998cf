/*
 * Seals bytes under a password and opens them again. An envelope is a 34-byte header (version,
 * option flags, two 8-byte salts, a 16-byte IV), then the AES-256-CBC ciphertext, then a 32-byte
 * HMAC-SHA256 tag over header and ciphertext. PBKDF2-HMAC-SHA1 with 10000 iterations turns the
 * password and the salts into the encryption key and the HMAC key. Sealing always writes version
 * 3; opening also accepts version 2 and checks the tag before it decrypts.
 */
#include "handover/envelope.h"

#include <array>

#include "platform/crypto/crypto.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/secure_random.h"
#include "platform/model/utf8.h"

namespace moletrail {

namespace {

constexpr std::uint8_t kVersion = 3;
constexpr std::uint8_t kLegacyVersion = 2;
constexpr std::uint8_t kPasswordOption = 0x01;
constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kIvSize = kAesBlockSize;
// The header size when the password option is clear: version, options and IV only.
constexpr std::size_t kShortHeaderSize = 2 + kIvSize;             // no salts
constexpr std::size_t kHeaderSize = 2 + 2 * kSaltSize + kIvSize;  // 34
constexpr std::size_t kTagSize = 32;
constexpr unsigned kIterations = 10000;

struct Keys {
    SecureBytes encryption;
    SecureBytes hmac;
};

// Both keys of an envelope, derived together from its two salts.
Keys deriveKeys(std::string_view password, std::span<const std::uint8_t> header,
                std::uint8_t version) {
    // A version 2 envelope is keyed with only the first utf16Length(password) bytes of the
    // password. For an ASCII password that is the whole password.
    const std::string_view bytes =
        version == kLegacyVersion ? password.substr(0, utf16Length(password)) : password;
    const std::span<const std::uint8_t> salts[] = {header.subspan(2, kSaltSize),
                                                   header.subspan(2 + kSaltSize, kSaltSize)};
    auto keys = pbkdf2HmacSha1(bytesOf(bytes), salts, kIterations, kAesKeySize);
    // The first key encrypts and the second signs.
    return Keys{std::move(keys[0]), std::move(keys[1])};
}

OpenedEnvelope failure(EnvelopeFailure kind, int cipherStatus = 0) {
    OpenedEnvelope result;
    result.failure = kind;
    result.cipherStatus = cipherStatus;
    return result;
}

// The status of a cipher failure when there is no key to decrypt with.
constexpr int kNoKeyStatus = -1;

}  // namespace

std::string OpenedEnvelope::failureMessage() const {
    // An opened envelope has no failure to describe.
    if (plaintext) return "";
    switch (failure) {
        case EnvelopeFailure::kUnknownHeader:
            return "Unknown header";
        case EnvelopeFailure::kHmacMismatch:
            return "HMAC Mismatch";
        case EnvelopeFailure::kCipherFailure:
            return "Cipher failure (status " + std::to_string(cipherStatus) + ")";
    }
    // Reached only for a failure value outside the three cases.
    return "";
}

std::optional<Bytes> sealEnvelope(std::span<const std::uint8_t> plaintext,
                                  std::string_view password) {
    // An empty password gives no envelope, since opening refuses an empty password too.
    if (password.empty()) return std::nullopt;
    std::array<std::uint8_t, kHeaderSize> header{};
    header[0] = kVersion;
    header[1] = kPasswordOption;
    // Both salts and the IV are fresh random bytes for each envelope, so sealing the same
    // plaintext twice gives different envelopes.
    secureRandomBytes(std::span(header).subspan(2));
    const auto iv = std::span(header).subspan<2 + 2 * kSaltSize, kIvSize>();
    const Keys keys = deriveKeys(password, header, kVersion);

    Bytes envelope(header.begin(), header.end());
    const Bytes ciphertext = aes256CbcEncrypt(
        std::span<const std::uint8_t, kAesKeySize>(keys.encryption), iv, plaintext);
    envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
    // The tag covers the header as well, so a changed salt, IV or version byte fails the check.
    const Sha256Digest tag = hmacSha256(keys.hmac, envelope);
    envelope.insert(envelope.end(), tag.begin(), tag.end());
    return envelope;
}

OpenedEnvelope openEnvelope(std::optional<std::span<const std::uint8_t>> input,
                            std::string_view password) {
    // Input too short to hold a version and options is reported as a tag mismatch, like any other
    // truncation.
    if (!input || input->size() < 2) return failure(EnvelopeFailure::kHmacMismatch);
    const std::span<const std::uint8_t> envelope = *input;
    const std::uint8_t version = envelope[0];
    if (version != kVersion && version != kLegacyVersion) {
        return failure(EnvelopeFailure::kUnknownHeader);
    }
    const bool passwordBased = (envelope[1] & kPasswordOption) != 0;
    const std::size_t headerSize = passwordBased ? kHeaderSize : kShortHeaderSize;
    if (envelope.size() < headerSize) return failure(EnvelopeFailure::kHmacMismatch);
    // Envelopes without the password option cannot be opened here at all; they fail with status
    // -1.
    if (!passwordBased || password.empty()) {
        return failure(EnvelopeFailure::kCipherFailure, kNoKeyStatus);
    }
    // Too short to hold a tag after the header. For example, a 34-byte header with a 16-byte
    // ciphertext needs 82 bytes in all.
    if (envelope.size() - headerSize < kTagSize) return failure(EnvelopeFailure::kHmacMismatch);

    const auto signedPart = envelope.first(envelope.size() - kTagSize);
    const auto tag = envelope.last(kTagSize);
    const Keys keys = deriveKeys(password, envelope, version);
    // The tag is compared in constant time, and no byte is decrypted until it matches.
    if (!constantTimeEqual(hmacSha256(keys.hmac, signedPart), tag)) {
        return failure(EnvelopeFailure::kHmacMismatch);
    }

    // The IV sits after the two salts, at offset 18.
    const auto iv = envelope.subspan<2 + 2 * kSaltSize, kIvSize>();
    Decryption decrypted =
        aes256CbcDecrypt(std::span<const std::uint8_t, kAesKeySize>(keys.encryption), iv,
                         signedPart.subspan(headerSize));
    if (decrypted.status != 0) return failure(EnvelopeFailure::kCipherFailure, decrypted.status);
    OpenedEnvelope result;
    result.plaintext = std::move(decrypted.plaintext);
    return result;
}

}  // namespace moletrail
