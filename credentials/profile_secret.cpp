#include "credentials/profile_secret.h"

#include "credentials/password_helper.h"
#include "credentials/qm_ssh_auth_helper.h"
#include "handover/text_encodings.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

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

}  // namespace

SecretKind secretKindOf(const QMProxy& profile) {
    return integerValue(profile.auth_method()) == kKeyAuthentication ? SecretKind::kPassphrase
                                                                     : SecretKind::kPassword;
}

std::string storedSecretOf(const QMProxy& profile, Keychain& keychain) {
    if (secretKindOf(profile) == SecretKind::kPassphrase) {
        return PasswordHelper::passphraseForServer(&profile, keychain).value_or("");
    }
    const auto credential = serverCredential(profile, std::nullopt, keychain);
    return credential ? credential->password().value_or("") : std::string();
}

bool storeSecretOf(const QMProxy& profile, std::string_view secret,
                   const std::string& askPassPath, Keychain& keychain) {
    if (secretKindOf(profile) == SecretKind::kPassphrase) {
        PasswordHelper::setPassphrase(secret, &profile, keychain);
        return PasswordHelper::passphraseForServer(&profile, keychain) == secret;
    }
    const auto credential = serverCredential(profile, askPassPath, keychain);
    if (!credential || secret.empty()) return false;
    credential->setPassword(secret);
    return credential->password() == secret && credential->addAskPassToKeychainACL();
}

}  // namespace moletrail
