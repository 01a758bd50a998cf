/*
 * Registers the QMSSHBaseInfo record class as a root class without a parent: its ten declared
 * properties, privateKey among them marked as never stored, and a factory for an empty profile.
 * initWithDictionary builds through this information.
 */
#include "profiles/qm_ssh_base_info.h"

#include <array>

namespace moletrail {

namespace {

constexpr std::array<PropertyDeclaration, 10> kProperties{{
    {"ssh_host"},
    {"ssh_user"},
    {"ssh_port"},
    {"auth_method"},
    {"private_key"},
    {"prompt_password"},
    {"auto_connect"},
    {"enable_compression"},
    {"fingerprint"},
    // Derived from the imported key list; never stored, archived or copied.
    {"privateKey", true},
}};

}  // namespace

const RecordClass& QMSSHBaseInfo::recordClassInfo() {
    // Built once on first use; QMProxy's class information names this one as its parent.
    static const RecordClass info("QMSSHBaseInfo", nullptr, kProperties,
                                  [] { return std::unique_ptr<Record>(new QMSSHBaseInfo()); });
    return info;
}

std::unique_ptr<QMSSHBaseInfo> QMSSHBaseInfo::initWithDictionary(const Dictionary& dictionary) {
    return recordCast<QMSSHBaseInfo>(build(recordClassInfo(), dictionary));
}

}  // namespace moletrail
