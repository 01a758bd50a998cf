// The record of one imported private key.
#pragma once

#include <memory>
#include <string>

#include "platform/record.h"

namespace moletrail {

class QMSSHPrivateKey : public Record {
  public:
    // A record with every field absent.
    QMSSHPrivateKey() : Record(recordClassInfo()) {}

    static const RecordClass& recordClassInfo();
    const RecordClass& recordClass() const override { return recordClassInfo(); }

    // Stores each entry as it comes; keys that are not fields are ignored.
    static std::unique_ptr<QMSSHPrivateKey> initWithDictionary(const Dictionary& dictionary);

    // The identities directory: HOME/.ssh/identities, created (with a
    // missing .ssh) when absent. A failure to create it is not reported.
    static std::string importedKeyDir();
    // importedKeyDir() joined with key_name; the directory itself for a
    // record without a key name.
    std::string absolutePath() const;

    // A copy equal to its source: nothing is renewed.
    std::unique_ptr<QMSSHPrivateKey> copyWithZone() const;

    // SHA-1 of the imported file's content, 40 lower-case hex digits.
    MOLETRAIL_RECORD_FIELD(key_id, Key_id)
    // File name of the copy inside the identities directory.
    MOLETRAIL_RECORD_FIELD(key_name, Key_name)
    MOLETRAIL_RECORD_FIELD(encrypted, Encrypted)
    MOLETRAIL_RECORD_FIELD(in_keychain, In_keychain)
    MOLETRAIL_RECORD_FIELD(notes, Notes)
    // The path the key was imported from, as given to the import.
    MOLETRAIL_RECORD_FIELD(imported_from, Imported_from)
};

}  // namespace moletrail
