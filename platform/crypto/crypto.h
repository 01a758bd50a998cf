// Cryptographic primitives, all from Nettle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto/secure_buffer.h"
#include "platform/system/bytes.h"

namespace moletrail {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;

Md5Digest md5(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-1, for digesting a file chunk by chunk.
class Sha1Stream {
  public:
    Sha1Stream();
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    void update(std::span<const std::uint8_t> data);
    Sha1Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// AES-256-CBC with PKCS #7 padding.
Bytes aes256CbcEncrypt(std::span<const std::uint8_t, kAesKeySize> key,
                       std::span<const std::uint8_t, kAesBlockSize> iv,
                       std::span<const std::uint8_t> plaintext);

struct Decryption {
    SecureBytes plaintext;
    // 0 on success; otherwise why the cipher refused (never 0): 1 for a
    // ciphertext that is not a whole, non-empty number of blocks, 2 for a
    // padding that is not PKCS #7.
    int status = 0;
};
Decryption aes256CbcDecrypt(std::span<const std::uint8_t, kAesKeySize> key,
                            std::span<const std::uint8_t, kAesBlockSize> iv,
                            std::span<const std::uint8_t> ciphertext);

// Compares in time that depends only on the length, not on where the
// contents differ. Different lengths are unequal.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Lower-case hexadecimal text of bytes.
std::string hexText(std::span<const std::uint8_t> bytes);

}  // namespace moletrail
