/*
 * Turns the word typed for --key into a ProfileKey, then puts that profile's key copy on disk.
 * keyNamed tries the word first as a path to a file, matched by its digest against the imported
 * keys, then as an imported key's name or digest. A file not yet imported gives its absolute path
 * with an empty digest. placeKeyCopy then links or writes the copy at the profile's imported path.
 */
#include "profiles/service/key_choice.h"

#include <filesystem>

#include "handover/text_encodings.h"
#include "keys/key_encryption.h"
#include "keys/qm_ssh_private_key.h"
#include "platform/model/utf8.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "profiles/service/profile_error.h"
#include "profiles/service/stored_lists.h"

namespace moletrail {

ProfileKey keyNamed(const std::string& word) {
    // Checked before any lookup, so a path that is not UTF-8 is refused before the keys are even
    // loaded.
    if (!isValidUtf8(word)) {
        throw ProfileError("the key file's path is not valid UTF-8 text; nothing was changed",
                           "key");
    }
    const auto keys = loadKeys();
    const auto imported = [](const QMSSHPrivateKey& key) {
        return ProfileKey{key.absolutePath(), fieldText(key.key_id())};
    };
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined counts as no file,
    // and the word is then looked up as a name or digest.
    if (std::filesystem::is_regular_file(word, error)) {
        // The digest may be empty when the file cannot be read; then no imported key matches and
        // the file goes on to the private key check.
        const auto digest = sha1FileText(word);
        for (const auto& key : keys) {
            if (digest && fieldText(key->key_id()) == *digest && key->hasValidKeyName()) {
                return imported(*key);
            }
        }
        // A file ssh cannot read as a key would be copied beside the keys
        // and fail every login later: refused here.
        if (!isPrivateKeyFile(word)) {
            throw ProfileError("--key: '" + visibleText(word) +
                                   "' is not a private key file (it has no '-----BEGIN ... "
                                   "PRIVATE KEY-----' line)",
                               "key");
        }
        // Not imported: an empty digest, and the path made absolute and normalized, e.g.
        // "./a/../id_rsa" run from /home/u gives "/home/u/id_rsa".
        return {std::filesystem::absolute(word).lexically_normal().string(), ""};
    }
    for (const auto& key : keys) {
        // A key is matched by its name or its digest, and only when its name is valid; the first
        // match in load order wins.
        if ((fieldText(key->key_name()) == word || fieldText(key->key_id()) == word) &&
            key->hasValidKeyName()) {
            return imported(*key);
        }
    }
    throw ProfileError("--key: '" + visibleText(word) +
                           "' is neither a key file nor an imported key's name or digest (see "
                           "'moletrail key list')",
                       "key");
}

void placeKeyCopy(const QMProxy& profile) {
    const std::string source = fieldText(profile.privatekey_path());
    const std::string copy = profile.importedPrivateKeyPath();
    // An imported key's copy serves as the profile's too under a second
    // name: one file on disk.
    if (!fieldText(profile.private_key()).empty() && linkFileAtomically(source, copy)) return;
    // The read is bounded by kMaxKeyFileSize, and any status but kRead, such as a file that is too
    // large, throws.
    const auto content = readWholeFile(source, kMaxKeyFileSize);
    if (!content || content->status != ReadStatus::kRead) {
        throw ProfileError("cannot read the key file " + source);
    }
    // Mode 0600, since ssh refuses a private key that others can read.
    if (!replaceFileAtomically(copy, std::string(content->bytes.begin(), content->bytes.end()),
                               0600)) {
        throw ProfileError("cannot write the key copy " + copy);
    }
}

}  // namespace moletrail
