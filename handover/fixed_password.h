// Sealing under the product's fixed password, for data that has to be
// obscured at rest or in transit but has no secret of its own to seal with.
// The envelope and text forms are those of the hand-over.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/secure_buffer.h"
#include "platform/model/value.h"

namespace moletrail {

inline constexpr std::string_view kFixedPassword = "GREEN WALNUT BARGE MILL";

std::string encryptWithFixedPassword(std::span<const std::uint8_t> bytes);
// None when the text does not open.
std::optional<SecureBytes> decryptWithFixedPassword(std::string_view text);

// The entries "ssh_host", "ssh_port" (a number or a text) and "ssh_user".
std::string encryptServerLogin(std::string_view host, const Value& port, std::string_view user);
// The dictionary of texts, or none when the text does not open or is not
// UTF-8.
std::optional<Dictionary> decryptServerLogin(std::string_view text);

// The entries "key_path", "key_name" and "key_id" when all three are present;
// otherwise an empty dictionary is sealed.
std::string encryptKeyInfo(std::optional<std::string_view> keyPath,
                           std::optional<std::string_view> keyName,
                           std::optional<std::string_view> keyId);
std::optional<Dictionary> decryptKeyInfo(std::string_view text);

}  // namespace moletrail
