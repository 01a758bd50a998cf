// A profile's secret in the keychain, as one thing: the server password of
// a password profile or the passphrase of a key profile's imported key.
// askpass-helper reads it to answer ssh; the program that starts ssh reads
// it to know whether a login can be answered, and stores a typed one once
// the server has accepted it; the front end stores and deletes it.
//
// A secret stored while no Secret Service answered went to the keychain
// file; once the desktop keyring answers, it is looked for there when the
// keyring has none, deleted there too, and a secret stored in the keyring
// replaces it (see keychainLeftBehind).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/login_report.h"
#include "platform/keychain/keychain.h"

namespace moletrail {

class QMProxy;

SecretKind secretKindOf(const QMProxy& profile);

// The profile as a password profile of the same server, port and user: a
// key profile's server password (asked after the key by a server that
// wants both) is kept where a password profile's is. None when the profile
// cannot be copied.
std::unique_ptr<QMProxy> serverPasswordProfileOf(const QMProxy& profile);

// The stored secret; "" when none is stored or it cannot be read.
std::string storedSecretOf(const QMProxy& profile, Keychain& keychain);

// What storing or deleting a profile's secret did.
struct SecretChange {
    // kSuccess: stored, or deleted; kItemNotFound: there was none to delete;
    // anything else: it failed, and `problem` says why.
    KeychainStatus status = KeychainStatus::kFailed;
    std::string place;  // keychainPlace() of the keychain that was changed or failed
    std::string problem;

    explicit operator bool() const { return status == KeychainStatus::kSuccess; }
};

// Stores `secret` as the profile's, with `askPassPath` (when not empty) on a
// password entry's access list. Fails when the profile names no entry (no
// server or user, no key), the password is empty, or the keychain did not
// keep it.
SecretChange storeSecretOf(const QMProxy& profile, std::string_view secret,
                           const std::string& askPassPath, Keychain& keychain);

// Whether the two profiles' secrets are one keychain entry: the same
// server, port and user for passwords, the same key for passphrases.
bool sameSecretEntry(const QMProxy& a, const QMProxy& b);

// Copies the secret stored for `from` to the entry of `to` (the same profile
// with another server, port or user); `from`'s entry stays. kSuccess:
// copied; kItemNotFound: `from` has none; kDuplicateItem: `to`'s entry has
// one already, which is kept (it is that account's); anything else: reading
// or storing failed, and `problem` says why.
SecretChange copySecretTo(const QMProxy& from, const QMProxy& to, const std::string& askPassPath,
                          Keychain& keychain);

// Deletes the profile's stored secret, from the keychain and from the
// keychain file left behind. A failure of either is the result.
SecretChange deleteSecretOf(const QMProxy& profile, Keychain& keychain);

}  // namespace moletrail
