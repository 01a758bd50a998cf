// The record of one imported private key.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/preference_store.h"
#include "platform/model/record.h"

namespace moletrail {

// Whether a key name can name a file inside the identities directory: not
// empty, not "." or "..", no '/' and no NUL. Every file operation on a key
// refuses any other name, so a stored record cannot reach outside.
bool isValidKeyFileName(std::string_view name);

// ssh reads an askpass program's answer into a buffer of 1024 bytes, so a
// passphrase of 1023 bytes or more cannot reach the key tool whole.
inline constexpr std::size_t kMaxTestablePassphraseSize = 1023;
bool isTestablePassphrase(std::string_view passphrase);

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
    // Whether key_name is text that isValidKeyFileName accepts.
    bool hasValidKeyName() const;

    // Imports a key file: copies it into the identities directory under its
    // own name, or "NAME (n)" with the first free n, readable by the owner
    // only from its first byte, and returns its record (key_id = SHA-1 of the
    // file). None when the file cannot be read or the copy fails (logged).
    // The record is not added to the stored key list.
    static std::unique_ptr<QMSSHPrivateKey> privateKeyFromFile(const std::string& path);
    // Whether anything exists under `name` in the identities directory.
    static bool isPrivateKeyFileExists(const std::string& name);
    // Moves a copy to a new name inside the identities directory; false when
    // the new name is taken or the move fails.
    static bool renamePrivateKeyFile(const std::string& name, const std::string& toFile);
    // The stored key list ("identities"), keyed by key_id; a later record
    // with the same key_id wins. Empty when there is none or it cannot be read.
    static std::map<std::string, std::unique_ptr<QMSSHPrivateKey>> getAllPrivateKeys(
        const PreferenceStore& store = standardPreferences());
    // Removes the copy at absolutePath() (failures logged).
    void deleteImportedKeyFile() const;

    // Whether `passphrase` opens the key, by asking /usr/bin/ssh-keygen for
    // its public key: 0 opened (or needs no passphrase), 1 wrong passphrase,
    // 2 key file missing (or a key name that names no file of the identities
    // directory), 3 any other failure (also: a passphrase too long to test,
    // or our askpass helper missing). An absent or empty passphrase
    // is replaced by a new UUID string. The passphrase reaches the key tool
    // through an askpass program's environment, never a command line.
    int testWithPassphrase(std::optional<std::string_view> passphrase) const;
    // The key tool's arguments: -y -f <absolutePath>.
    std::vector<std::string> _taskArgsWithPassphrase(
        std::optional<std::string_view> passphrase) const;
    // The key tool's base environment: HOME, DISPLAY=:9999 and INTERACTION=1,
    // each replaced by the current environment's value, plus the current
    // environment.
    std::map<std::string, std::string> _taskEnv() const;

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
