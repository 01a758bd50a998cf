/*
 * Registers QMSSHPrivateKey's record class with its six stored fields, builds and copies key
 * records through the shared Record machinery, and derives a key's file path from key_name inside
 * HOME/.ssh/identities.
 */
#include "keys/qm_ssh_private_key.h"

#include <array>

#include "platform/system/files.h"
#include "platform/system/home.h"

namespace moletrail {

namespace {

// These names are the only dictionary keys that initWithDictionary stores; any other key is
// dropped.
constexpr std::array<PropertyDeclaration, 6> kProperties{{
    {"key_id"},
    {"key_name"},
    {"encrypted"},
    {"in_keychain"},
    {"notes"},
    {"imported_from"},
}};

}  // namespace

const RecordClass& QMSSHPrivateKey::recordClassInfo() {
    // A function-local static, so the class info is built once on first use and shared by every
    // record.
    static const RecordClass info("QMSSHPrivateKey", nullptr, kProperties,
                                  [] { return std::unique_ptr<Record>(new QMSSHPrivateKey()); });
    return info;
}

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::initWithDictionary(const Dictionary& dictionary) {
    return recordCast<QMSSHPrivateKey>(build(recordClassInfo(), dictionary));
}

bool isValidKeyFileName(std::string_view name) {
    // The explicit length 2 puts the NUL into the set; a plain "/\0" literal would end at the NUL
    // and test only '/'. For example, "id_rsa" passes, while "a/b" and ".." fail.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool QMSSHPrivateKey::hasValidKeyName() const {
    const auto& name = key_name();
    return name && name->asText() && isValidKeyFileName(*name->asText());
}

std::string QMSSHPrivateKey::importedKeyDir() {
    const std::string directory = joinPath(homeDirectory(), ".ssh/identities");
    // Each call tries to create the directory again, so a removed directory comes back on the next
    // path lookup.
    createPrivateDirectories(directory);
    return directory;
}

std::string QMSSHPrivateKey::absolutePath() const {
    const auto& name = key_name();
    return name && name->asText() ? joinPath(importedKeyDir(), *name->asText()) : importedKeyDir();
}

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::copyWithZone() const {
    return recordCast<QMSSHPrivateKey>(copy());
}

}  // namespace moletrail
