#include "keys/key_encryption.h"

#include <string_view>

#include "handover/text_encodings.h"
#include "platform/system/files.h"

namespace moletrail {

namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

// The cipher named at the start of an OpenSSH key's binary form.
std::optional<std::string> openSshCipher(std::string_view text) {
    const auto begin = text.find(kOpenSshBegin);
    const auto end = text.find(kOpenSshEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
        return std::nullopt;
    }
    std::string body;
    for (const char c :
         text.substr(begin + kOpenSshBegin.size(), end - begin - kOpenSshBegin.size())) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    const auto bytes = base64Decode(body);
    if (!bytes || bytes->size() < kOpenSshMagic.size() + 4) return std::nullopt;
    const std::string_view binary(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!binary.starts_with(kOpenSshMagic)) return std::nullopt;
    std::size_t at = kOpenSshMagic.size();
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length * 256 + static_cast<unsigned char>(binary[at++]);
    if (length > binary.size() - at) return std::nullopt;
    return std::string(binary.substr(at, length));
}

}  // namespace

bool privateKeyIsEncrypted(const std::string& path) {
    const auto content = readWholeFile(path, kMaxKeyFileSize);
    if (!content || content->status != ReadStatus::kRead) return false;
    const std::string_view text(reinterpret_cast<const char*>(content->bytes.data()),
                                content->bytes.size());
    if (const auto cipher = openSshCipher(text)) return *cipher != "none";
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

bool isPrivateKeyFile(const std::string& path) {
    const auto content = readWholeFile(path, kMaxKeyFileSize);
    if (!content || content->status != ReadStatus::kRead) return false;
    const std::string_view text(reinterpret_cast<const char*>(content->bytes.data()),
                                content->bytes.size());
    const auto begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return false;
    const auto line = text.substr(begin, text.find('\n', begin) - begin);
    return line.find(" PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace moletrail
