#include "handover/envelope.h"

#include <array>

#include "platform/crypto.h"
#include "platform/pbkdf2.h"
#include "platform/secure_random.h"
#include "platform/utf8.h"

namespace moletrail {

namespace {

constexpr std::uint8_t kVersion = 3;
constexpr std::uint8_t kLegacyVersion = 2;
constexpr std::uint8_t kPasswordOption = 0x01;
constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kIvSize = kAesBlockSize;
constexpr std::size_t kShortHeaderSize = 2 + kIvSize;             // no salts
constexpr std::size_t kHeaderSize = 2 + 2 * kSaltSize + kIvSize;  // 34
constexpr std::size_t kTagSize = 32;
constexpr unsigned kIterations = 10000;

SecureBytes deriveKey(std::string_view password, std::span<const std::uint8_t> salt,
                      std::uint8_t version) {
    const std::string_view bytes =
        version == kLegacyVersion ? password.substr(0, utf16Length(password)) : password;
    return pbkdf2HmacSha1(bytesOf(bytes), salt, kIterations, kAesKeySize);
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
    if (plaintext) return "";
    switch (failure) {
        case EnvelopeFailure::kUnknownHeader:
            return "Unknown header";
        case EnvelopeFailure::kHmacMismatch:
            return "HMAC Mismatch";
        case EnvelopeFailure::kCipherFailure:
            return "Cipher failure (status " + std::to_string(cipherStatus) + ")";
    }
    return "";
}

std::optional<Bytes> sealEnvelope(std::span<const std::uint8_t> plaintext,
                                  std::string_view password) {
    if (password.empty()) return std::nullopt;
    std::array<std::uint8_t, kHeaderSize> header{};
    header[0] = kVersion;
    header[1] = kPasswordOption;
    secureRandomBytes(std::span(header).subspan(2));
    const auto encryptionSalt = std::span(header).subspan(2, kSaltSize);
    const auto hmacSalt = std::span(header).subspan(2 + kSaltSize, kSaltSize);
    const auto iv = std::span(header).subspan<2 + 2 * kSaltSize, kIvSize>();

    const SecureBytes encryptionKey = deriveKey(password, encryptionSalt, kVersion);
    const SecureBytes hmacKey = deriveKey(password, hmacSalt, kVersion);

    Bytes envelope(header.begin(), header.end());
    const Bytes ciphertext =
        aes256CbcEncrypt(std::span<const std::uint8_t, kAesKeySize>(encryptionKey), iv, plaintext);
    envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
    const Sha256Digest tag = hmacSha256(hmacKey, envelope);
    envelope.insert(envelope.end(), tag.begin(), tag.end());
    return envelope;
}

OpenedEnvelope openEnvelope(std::optional<std::span<const std::uint8_t>> input,
                            std::string_view password) {
    if (!input || input->size() < 2) return failure(EnvelopeFailure::kHmacMismatch);
    const std::span<const std::uint8_t> envelope = *input;
    const std::uint8_t version = envelope[0];
    if (version != kVersion && version != kLegacyVersion) {
        return failure(EnvelopeFailure::kUnknownHeader);
    }
    const bool passwordBased = (envelope[1] & kPasswordOption) != 0;
    const std::size_t headerSize = passwordBased ? kHeaderSize : kShortHeaderSize;
    if (envelope.size() < headerSize) return failure(EnvelopeFailure::kHmacMismatch);
    if (!passwordBased || password.empty()) {
        return failure(EnvelopeFailure::kCipherFailure, kNoKeyStatus);
    }
    if (envelope.size() - headerSize < kTagSize) return failure(EnvelopeFailure::kHmacMismatch);

    const auto signedPart = envelope.first(envelope.size() - kTagSize);
    const auto tag = envelope.last(kTagSize);
    const SecureBytes hmacKey =
        deriveKey(password, envelope.subspan(2 + kSaltSize, kSaltSize), version);
    if (!constantTimeEqual(hmacSha256(hmacKey, signedPart), tag)) {
        return failure(EnvelopeFailure::kHmacMismatch);
    }

    const SecureBytes encryptionKey = deriveKey(password, envelope.subspan(2, kSaltSize), version);
    const auto iv = envelope.subspan<2 + 2 * kSaltSize, kIvSize>();
    Decryption decrypted =
        aes256CbcDecrypt(std::span<const std::uint8_t, kAesKeySize>(encryptionKey), iv,
                         signedPart.subspan(headerSize));
    if (decrypted.status != 0) return failure(EnvelopeFailure::kCipherFailure, decrypted.status);
    OpenedEnvelope result;
    result.plaintext = std::move(decrypted.plaintext);
    return result;
}

}  // namespace moletrail
