#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "platform/system/log.h"

namespace moletrail {

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// The status of a cipher refusal: the reason code of OpenSSL's last error,
// or 1 when the queue is empty, so that a failure is never 0.
int cipherStatus() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const int reason = ERR_GET_REASON(error);
    return reason != 0 ? reason : 1;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1 ||
        length != N) {
        fatal("Unable to compute a digest");
    }
    return out;
}

}  // namespace

void skipCryptoConfiguration() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void wipeMemory(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

Md5Digest md5(std::span<const std::uint8_t> data) {
    return digest<16>(EVP_md5(), data);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    return digest<32>(EVP_sha256(), data);
}

struct Sha1Stream::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1Stream::Sha1Stream() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha1(), nullptr) != 1) {
        fatal("Unable to start a SHA-1 digest");
    }
}

Sha1Stream::~Sha1Stream() = default;

void Sha1Stream::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(state_->context, data.data(), data.size());
}

Sha1Digest Sha1Stream::finish() {
    Sha1Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, out.data(), &length);
    return out;
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int length = 0;
    if (key.size() > INT_MAX || HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                     data.data(), data.size(), out.data(), &length) == nullptr) {
        fatal("Unable to compute an HMAC");
    }
    return out;
}

Bytes aes256CbcEncrypt(std::span<const std::uint8_t, kAesKeySize> key,
                       std::span<const std::uint8_t, kAesBlockSize> iv,
                       std::span<const std::uint8_t> plaintext) {
    CipherContext context(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + kAesBlockSize);
    int written = 0;
    int last = 0;
    if (!context || plaintext.size() > INT_MAX - kAesBlockSize ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1) {
        fatal("Unable to encrypt");
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

Decryption aes256CbcDecrypt(std::span<const std::uint8_t, kAesKeySize> key,
                            std::span<const std::uint8_t, kAesBlockSize> iv,
                            std::span<const std::uint8_t> ciphertext) {
    CipherContext context(EVP_CIPHER_CTX_new());
    SecureBytes out(ciphertext.size() + kAesBlockSize);
    int written = 0;
    int last = 0;
    if (!context || ciphertext.size() > INT_MAX - kAesBlockSize ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), out.data(), &written, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out.data() + written, &last) != 1) {
        return Decryption{{}, cipherStatus()};
    }
    out.resize(static_cast<std::size_t>(written + last));
    return Decryption{std::move(out), 0};
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace moletrail
