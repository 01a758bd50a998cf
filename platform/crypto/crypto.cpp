/*
 * Wraps Nettle for one-shot MD5 and SHA-256 digests, an incremental SHA-1 digest, HMAC-SHA256, and
 * AES-256-CBC with PKCS #7 padding, plus hex text and length-aware comparison. Cipher and HMAC
 * contexts are wiped after use. Padded plaintext is wiped before it is released. Decrypted
 * plaintext is returned in SecureBytes.
 */
#include "platform/crypto/crypto.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstring>

namespace moletrail {

namespace {

// Statuses of a cipher refusal (never 0).
constexpr int kCipherWrongLength = 1;  // not a whole, non-empty number of blocks
constexpr int kCipherBadPadding = 2;   // the last block is not valid PKCS #7

// Nettle's AES functions take their context typed; CBC takes it untyped.
nettle_cipher_func* cipherFunction(void (*f)(const aes256_ctx*, std::size_t, std::uint8_t*,
                                             const std::uint8_t*)) {
    return reinterpret_cast<nettle_cipher_func*>(f);
}

}  // namespace

void wipeMemory(void* data, std::size_t size) {
    // explicit_bzero is used because a store to memory that is about to be freed may otherwise be
    // removed as dead.
    explicit_bzero(data, size);
}

Md5Digest md5(std::span<const std::uint8_t> data) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, data.size(), data.data());
    Md5Digest out{};
    md5_digest(&context, out.size(), out.data());
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, data.size(), data.data());
    Sha256Digest out{};
    sha256_digest(&context, out.size(), out.data());
    return out;
}

// The Nettle context sits behind a pointer, so the header does not need to include Nettle.
struct Sha1Stream::State {
    sha1_ctx context;
};

Sha1Stream::Sha1Stream() : state_(std::make_unique<State>()) {
    sha1_init(&state_->context);
}

Sha1Stream::~Sha1Stream() = default;

void Sha1Stream::update(std::span<const std::uint8_t> data) {
    sha1_update(&state_->context, data.size(), data.data());
}

Sha1Digest Sha1Stream::finish() {
    Sha1Digest out{};
    // Nettle resets the context after writing a digest, so the stream can start a new digest
    // afterwards.
    sha1_digest(&state_->context, out.size(), out.data());
    return out;
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key.size(), key.data());
    hmac_sha256_update(&context, data.size(), data.data());
    Sha256Digest out{};
    hmac_sha256_digest(&context, out.size(), out.data());
    // The context holds the key's inner and outer states, which are as sensitive as the key
    // itself.
    wipeMemory(&context, sizeof context);
    return out;
}

Bytes aes256CbcEncrypt(std::span<const std::uint8_t, kAesKeySize> key,
                       std::span<const std::uint8_t, kAesBlockSize> iv,
                       std::span<const std::uint8_t> plaintext) {
    // PKCS #7: 1 to 16 bytes, each holding the count.
    const std::size_t pad = kAesBlockSize - plaintext.size() % kAesBlockSize;
    Bytes padded(plaintext.begin(), plaintext.end());
    padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
    aes256_ctx context;
    aes256_set_encrypt_key(&context, key.data());
    std::uint8_t chain[kAesBlockSize];
    // cbc_encrypt overwrites the IV buffer with each ciphertext block, so a copy keeps the
    // caller's IV unchanged.
    std::memcpy(chain, iv.data(), kAesBlockSize);
    Bytes out(padded.size());
    cbc_encrypt(&context, cipherFunction(aes256_encrypt), kAesBlockSize, chain, padded.size(),
                out.data(), padded.data());
    wipeMemory(&context, sizeof context);
    wipeMemory(padded.data(), padded.size());
    return out;
}

Decryption aes256CbcDecrypt(std::span<const std::uint8_t, kAesKeySize> key,
                            std::span<const std::uint8_t, kAesBlockSize> iv,
                            std::span<const std::uint8_t> ciphertext) {
    // The empty check comes first, because out.back() below requires at least one block.
    if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) {
        return Decryption{{}, kCipherWrongLength};
    }
    aes256_ctx context;
    aes256_set_decrypt_key(&context, key.data());
    std::uint8_t chain[kAesBlockSize];
    std::memcpy(chain, iv.data(), kAesBlockSize);
    SecureBytes out(ciphertext.size());
    cbc_decrypt(&context, cipherFunction(aes256_decrypt), kAesBlockSize, chain, ciphertext.size(),
                out.data(), ciphertext.data());
    wipeMemory(&context, sizeof context);
    // The last byte gives the pad length. For example, 0x03 requires the last three bytes to equal
    // 3, and resize then drops them. A value of 0 or above 16 is refused.
    const std::uint8_t pad = out.back();
    bool valid = pad >= 1 && pad <= kAesBlockSize;
    for (std::size_t i = 0; valid && i < pad; ++i) valid = out[out.size() - 1 - i] == pad;
    if (!valid) return Decryption{{}, kCipherBadPadding};
    out.resize(out.size() - pad);
    return Decryption{std::move(out), 0};
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // A size mismatch returns before memeql_sec runs, so the time taken reveals only whether the
    // lengths differ. memeql_sec returns nonzero when the bytes match.
    return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high nibble comes first, so 0xa5 becomes "a5".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace moletrail
