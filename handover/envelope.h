// The sealed envelope: data encrypted under a password with AES-256-CBC,
// with an HMAC-SHA256 tag over everything before it.
//
//   offset  size  field
//   0       1     version: 3 (2 is read too)
//   1       1     options: bit 0 = keys derived from a password, salts follow
//   2       8     encryption-key salt
//   10      8     HMAC-key salt
//   18      16    IV
//   34      16*k  AES-256-CBC ciphertext, PKCS #7 padding, k = len / 16 + 1
//   end-32  32    HMAC-SHA256 over all bytes before it
//
// Both keys: PBKDF2-HMAC-SHA1, 10000 iterations, 32 bytes. Version 3 derives
// from the password's whole UTF-8 form; version 2 from its first n bytes,
// n being the password's length in UTF-16 units.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/secure_buffer.h"
#include "platform/model/value.h"

namespace moletrail {

enum class EnvelopeFailure {
    kUnknownHeader,  // the version is neither 2 nor 3
    kHmacMismatch,   // the tag does not match, or the input is too short
    kCipherFailure,  // the cipher refused the data, or there is no key
};

struct OpenedEnvelope {
    // Present only when the envelope opened; never a part of a plaintext.
    std::optional<SecureBytes> plaintext;
    EnvelopeFailure failure = EnvelopeFailure::kHmacMismatch;
    // The cipher's status for kCipherFailure.
    int cipherStatus = 0;

    explicit operator bool() const { return plaintext.has_value(); }
    // "Unknown header", "HMAC Mismatch" or "Cipher failure (status N)".
    std::string failureMessage() const;
};

// Always version 3 with new salts and IV. None for an empty password.
std::optional<Bytes> sealEnvelope(std::span<const std::uint8_t> plaintext,
                                  std::string_view password);

// The tag is checked, in constant time, before anything is decrypted: data
// whose tag is wrong fails with kHmacMismatch, never with a padding error.
OpenedEnvelope openEnvelope(std::optional<std::span<const std::uint8_t>> envelope,
                            std::string_view password);

}  // namespace moletrail
