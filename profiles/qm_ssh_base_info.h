// The base connection profile: the SSH fields of one server.
#pragma once

#include <memory>

#include "platform/model/preference_store.h"
#include "platform/model/record.h"

namespace moletrail {

class QMSSHPrivateKey;

class QMSSHBaseInfo : public Record {
  public:
    // A profile with every field absent.
    QMSSHBaseInfo() : QMSSHBaseInfo(recordClassInfo()) {}

    static const RecordClass& recordClassInfo();
    const RecordClass& recordClass() const override { return recordClassInfo(); }

    // Stores each entry as it comes (no value is checked or converted);
    // Null becomes absence and keys that are not fields are ignored. Never
    // fails for this class.
    static std::unique_ptr<QMSSHBaseInfo> initWithDictionary(const Dictionary& dictionary);

    // The imported key record whose key_id is private_key, looked up in the
    // stored key list on every call; none when private_key is absent or empty
    // or names no stored key. Never stored, archived or copied.
    std::unique_ptr<QMSSHPrivateKey> privateKey(
        const PreferenceStore& store = standardPreferences()) const;

    MOLETRAIL_RECORD_FIELD(ssh_host, Ssh_host)
    MOLETRAIL_RECORD_FIELD(ssh_user, Ssh_user)
    MOLETRAIL_RECORD_FIELD(ssh_port, Ssh_port)
    // 1 = public key; any other value = password.
    MOLETRAIL_RECORD_FIELD(auth_method, Auth_method)
    // The key_id of an imported key record.
    MOLETRAIL_RECORD_FIELD(private_key, Private_key)
    MOLETRAIL_RECORD_FIELD(prompt_password, Prompt_password)
    MOLETRAIL_RECORD_FIELD(auto_connect, Auto_connect)
    MOLETRAIL_RECORD_FIELD(enable_compression, Enable_compression)
    MOLETRAIL_RECORD_FIELD(fingerprint, Fingerprint)

  protected:
    explicit QMSSHBaseInfo(const RecordClass& recordClass) : Record(recordClass) {}
};

}  // namespace moletrail
