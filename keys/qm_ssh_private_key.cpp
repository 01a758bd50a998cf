#include "keys/qm_ssh_private_key.h"

#include <array>

namespace moletrail {

namespace {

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
    static const RecordClass info("QMSSHPrivateKey", nullptr, kProperties,
                                  [] { return std::unique_ptr<Record>(new QMSSHPrivateKey()); });
    return info;
}

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::initWithDictionary(const Dictionary& dictionary) {
    return recordCast<QMSSHPrivateKey>(build(recordClassInfo(), dictionary));
}

std::unique_ptr<QMSSHPrivateKey> QMSSHPrivateKey::copyWithZone() const {
    return recordCast<QMSSHPrivateKey>(copy());
}

}  // namespace moletrail
