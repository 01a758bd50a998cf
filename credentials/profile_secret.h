// A profile's secret in the keychain, as one thing: the server password of
// a password profile or the passphrase of a key profile's imported key.
// askpass-helper reads it to answer ssh; the program that starts ssh reads
// it to know whether a login can be answered, and stores a typed one once
// the server has accepted it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "credentials/login_report.h"
#include "platform/keychain/keychain.h"

namespace moletrail {

class QMProxy;

SecretKind secretKindOf(const QMProxy& profile);

// The stored secret; "" when none is stored or it cannot be read.
std::string storedSecretOf(const QMProxy& profile, Keychain& keychain);

// Stores `secret` as the profile's, with `askPassPath` on a password entry's
// access list; false when the profile names no entry (no server or user, no
// key) or the keychain did not keep it.
bool storeSecretOf(const QMProxy& profile, std::string_view secret,
                   const std::string& askPassPath, Keychain& keychain);

}  // namespace moletrail
