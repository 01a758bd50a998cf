#include "handover/fixed_password.h"

#include "handover/envelope.h"
#include "handover/text_encodings.h"
#include "platform/model/utf8.h"

namespace moletrail {

namespace {

std::string sealDictionary(const Dictionary& dictionary) {
    std::string payload = formEncode(dictionary);
    const WipeOnExit wipePayload(payload);
    return encryptWithFixedPassword(bytesOf(payload));
}

std::optional<Dictionary> openDictionary(std::string_view text) {
    const auto plaintext = decryptWithFixedPassword(text);
    if (!plaintext || !isValidUtf8(textOf(*plaintext))) return std::nullopt;
    return formDecode(textOf(*plaintext));
}

}  // namespace

std::string encryptWithFixedPassword(std::span<const std::uint8_t> bytes) {
    return base64Encode(*sealEnvelope(bytes, kFixedPassword));
}

std::optional<SecureBytes> decryptWithFixedPassword(std::string_view text) {
    const auto envelope = base64Decode(text);
    if (!envelope) return std::nullopt;
    OpenedEnvelope opened = openEnvelope(*envelope, kFixedPassword);
    return std::move(opened.plaintext);
}

std::string encryptServerLogin(std::string_view host, const Value& port, std::string_view user) {
    return sealDictionary(Dictionary{{"ssh_host", host}, {"ssh_port", port}, {"ssh_user", user}});
}

std::optional<Dictionary> decryptServerLogin(std::string_view text) {
    return openDictionary(text);
}

std::string encryptKeyInfo(std::optional<std::string_view> keyPath,
                           std::optional<std::string_view> keyName,
                           std::optional<std::string_view> keyId) {
    if (!keyPath || !keyName || !keyId) return sealDictionary(Dictionary());
    return sealDictionary(
        Dictionary{{"key_path", *keyPath}, {"key_name", *keyName}, {"key_id", *keyId}});
}

std::optional<Dictionary> decryptKeyInfo(std::string_view text) {
    return openDictionary(text);
}

}  // namespace moletrail
