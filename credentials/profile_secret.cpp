/*
 * Reads, stores, copies and deletes a profile's login secret in a keychain. secretKindOf chooses
 * between the key's passphrase, handled through PasswordHelper, and the server password, handled
 * through a QMSSHAuthHelper built from host, port and user. keychainLeftBehind's keychain is also
 * involved: storedSecretOf falls back to it, storeSecretOf removes the copy there once the new one
 * is verified, and deleteSecretOf deletes there too. Results travel as a SecretChange whose place
 * names the keychain, whose status is the keychain status and whose problem holds the reason text.
 */
#include "credentials/profile_secret.h"

#include "credentials/password_helper.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/system/log.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

// The same auth_method value as in the password helper: 1 means key authentication.
constexpr std::int64_t kKeyAuthentication = 1;

std::optional<std::string> textField(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    return valueText(*value);
}

// Without an askpass path the entry's access list is left alone.
std::unique_ptr<QMSSHAuthHelper> serverCredential(const QMProxy& profile,
                                                  std::optional<std::string> askPassPath,
                                                  Keychain& keychain) {
    return QMSSHAuthHelper::initWithServer(
        textField(profile.ssh_host()), integerValue(profile.ssh_port()),
        textField(profile.ssh_user()), std::move(askPassPath), keychain);
}

std::string secretIn(const QMProxy& profile, Keychain& keychain) {
    if (secretKindOf(profile) == SecretKind::kPassphrase) {
        return PasswordHelper::passphraseForServer(&profile, keychain).value_or("");
    }
    const auto credential = serverCredential(profile, std::nullopt, keychain);
    // A missing entry and an unreadable entry both come back as "".
    return credential ? credential->password().value_or("") : std::string();
}

SecretChange deleteIn(const QMProxy& profile, Keychain& keychain) {
    SecretChange change;
    change.place = keychainPlace(keychain);
    if (secretKindOf(profile) == SecretKind::kPassphrase) {
        PasswordHelper::deletePassphraseForServer(&profile, keychain, &change.status);
    } else if (const auto credential = serverCredential(profile, std::nullopt, keychain)) {
        credential->deleteCredential(&change.status);
    } else {
        // No credential object could be made for the profile, so there is nothing to delete.
        change.status = KeychainStatus::kItemNotFound;
    }
    // A problem text is recorded only for a real failure, not for an entry that was never there.
    if (!change && change.status != KeychainStatus::kItemNotFound) {
        change.problem = keychain.lastProblem();
    }
    return change;
}

}  // namespace

SecretKind secretKindOf(const QMProxy& profile) {
    return integerValue(profile.auth_method()) == kKeyAuthentication ? SecretKind::kPassphrase
                                                                     : SecretKind::kPassword;
}

std::unique_ptr<QMProxy> serverPasswordProfileOf(const QMProxy& profile) {
    auto copy = QMProxy::initWithDictionary(profile.dictionaryValue());
    if (!copy) return nullptr;
    // With auth_method 0 and no key path, secretKindOf chooses a password and passphraseAccount
    // finds no key, so the copy addresses the server password.
    copy->setAuth_method(Value(std::int64_t{0}));
    copy->setPrivatekey_path(std::nullopt);
    return copy;
}

std::string storedSecretOf(const QMProxy& profile, Keychain& keychain) {
    std::string secret = secretIn(profile, keychain);
    if (secret.empty()) {
        // The left-behind keychain is consulted only when the given one gave "", so a secret
        // present in both comes from the given one.
        if (const auto file = keychainLeftBehind(keychain)) secret = secretIn(profile, *file);
    }
    return secret;
}

SecretChange storeSecretOf(const QMProxy& profile, std::string_view secret,
                           const std::string& askPassPath, Keychain& keychain) {
    SecretChange change;
    change.place = keychainPlace(keychain);
    const bool passphrase = secretKindOf(profile) == SecretKind::kPassphrase;
    const auto credential = passphrase ? nullptr : serverCredential(profile, askPassPath, keychain);
    // An empty password is refused; a passphrase is not checked for emptiness here.
    if (!passphrase && (!credential || secret.empty())) {
        change.problem = "the profile has no server or user, or the password is empty";
        return change;
    }
    bool kept;
    // The store's reason, before the read that checks it replaces it.
    std::string problem;
    if (passphrase) {
        PasswordHelper::setPassphrase(secret, &profile, keychain);
        problem = keychain.lastProblem();
        // Success is judged by reading the secret back, since setPassphrase's return only tells a
        // replaced entry from a created one.
        kept = PasswordHelper::passphraseForServer(&profile, keychain) == secret;
    } else {
        credential->setPassword(secret);
        problem = keychain.lastProblem();
        kept = credential->password() == secret;
    }
    if (!kept) {
        if (problem.empty()) problem = keychain.lastProblem();
        change.problem = problem.empty() ? "the keychain did not keep it" : problem;
        return change;
    }
    // The item's access list must name askpass-helper too: a write the
    // keychain refused is not a success (true at once when it is there).
    if (!passphrase && !askPassPath.empty() && !credential->addAskPassToKeychainACL()) {
        change.problem =
            "it is stored, but askpass-helper could not be put on the item's access list" +
            (keychain.lastProblem().empty() ? std::string() : " (" + keychain.lastProblem() + ")");
        return change;
    }
    change.status = KeychainStatus::kSuccess;
    // The keyring's copy replaces one left in the unencrypted file.
    if (const auto file = keychainLeftBehind(keychain)) {
        const SecretChange old = deleteIn(profile, *file);
        if (old) logNotice("The copy left in " + old.place + " is deleted");
        if (!old && old.status != KeychainStatus::kItemNotFound) {
            logWarning("The copy left in " + old.place + " stays: " + old.problem);
        }
    }
    return change;
}

bool sameSecretEntry(const QMProxy& a, const QMProxy& b) {
    if (secretKindOf(a) != secretKindOf(b)) return false;
    if (secretKindOf(a) == SecretKind::kPassphrase) {
        // Passphrase entries are keyed by the imported key name and passwords by host, port and
        // user, so these are the fields that decide whether two profiles share an entry.
        return a.importedPrivateKeyName() == b.importedPrivateKeyName();
    }
    return fieldText(a.ssh_host()) == fieldText(b.ssh_host()) &&
           integerValue(a.ssh_port()) == integerValue(b.ssh_port()) &&
           fieldText(a.ssh_user()) == fieldText(b.ssh_user());
}

SecretChange copySecretTo(const QMProxy& from, const QMProxy& to, const std::string& askPassPath,
                          Keychain& keychain) {
    SecretChange change;
    change.place = keychainPlace(keychain);
    const SecureString secret(storedSecretOf(from, keychain));
    if (secret.view().empty()) {
        // "" is also what a keychain that could not be read gives.
        change.status = keychain.lastStatus() == KeychainStatus::kSuccess
                            ? KeychainStatus::kItemNotFound
                            : keychain.lastStatus();
        if (change.status != KeychainStatus::kItemNotFound) change.problem = keychain.lastProblem();
        return change;
    }
    // A destination that already holds a secret is left untouched and reported as kDuplicateItem.
    if (!SecureString(storedSecretOf(to, keychain)).view().empty()) {
        change.status = KeychainStatus::kDuplicateItem;
        return change;
    }
    return storeSecretOf(to, secret.view(), askPassPath, keychain);
}

SecretChange deleteSecretOf(const QMProxy& profile, Keychain& keychain) {
    SecretChange change = deleteIn(profile, keychain);
    // A real failure in the given keychain returns before the left-behind one is touched.
    if (!change && change.status != KeychainStatus::kItemNotFound) return change;
    if (const auto file = keychainLeftBehind(keychain)) {
        SecretChange left = deleteIn(profile, *file);
        if (!left && left.status != KeychainStatus::kItemNotFound) return left;
        // When the given keychain had no entry but the left-behind one was deleted, that result is
        // returned, so the caller sees the deletion and its place.
        if (left && !change) return left;
    }
    return change;
}

}  // namespace moletrail
