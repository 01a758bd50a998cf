// One credential kept in the user's keychain for an SSH connection: the
// password of a user on a server (an internet password item) or the
// passphrase of an imported private key (a generic password item).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "credentials/password_item.h"

namespace moletrail {

class QMSSHPrivateKey;

inline constexpr std::string_view kKeyCredentialService = "com.quillmoor.ssh.private-key";

class QMSSHAuthHelper {
  public:
    // A password credential (authMethod 0); none when the server or the user
    // is absent (empty texts are accepted, but name no keychain entry).
    static std::unique_ptr<QMSSHAuthHelper> initWithServer(std::optional<std::string> server,
                                                           std::int64_t port,
                                                           std::optional<std::string> user,
                                                           std::optional<std::string> askPassPath,
                                                           Keychain& keychain = defaultKeychain());
    // A key credential (authMethod 1) for an imported key; none without one.
    static std::unique_ptr<QMSSHAuthHelper> initWithPrivateKey(
        const QMSSHPrivateKey* privateKey, std::optional<std::string> askPassPath,
        Keychain& keychain = defaultKeychain());
    // A key credential; none when any of the first three is absent.
    static std::unique_ptr<QMSSHAuthHelper> initWithPrivateKeyPath(
        std::optional<std::string> keyPath, std::optional<std::string> keyName,
        std::optional<std::string> keyID, std::optional<std::string> askPassPath,
        Keychain& keychain = defaultKeychain());

    // The entry, looked up afresh on every call; none for an authMethod other
    // than 0 or 1. `status`, when given, receives the lookup's status.
    std::unique_ptr<PasswordItem> keychainItem(KeychainStatus* status = nullptr) const;
    std::unique_ptr<PasswordItem> addKeychainItemWithPassword(std::string_view secret) const;

    // The stored secret, or none.
    std::optional<std::string> password() const;
    // Stores the secret (replacing or creating the entry), names the entry
    // with its description and label, and puts the askpass program on its
    // access list when askPassPath is set. An absent or empty secret changes
    // nothing.
    void setPassword(std::optional<std::string_view> secret);
    // Deletes the entry when there is one. True when there is none now;
    // false when the lookup or the deletion failed (the keychain's
    // lastProblem() says why). `status`, when given: kSuccess deleted,
    // kItemNotFound none was stored, else the failure.
    bool deleteCredential(KeychainStatus* status = nullptr);

    // Makes sure the entry's first decrypting access-list entry trusts the
    // askpass program. True when it already did or now does.
    bool addAskPassToKeychainACL();
    // Appends the application to `toAcl` and writes `withAccess` back to the
    // entry. True when the keychain accepted it.
    bool addAskPass(const TrustedApplication& askPass, AclEntry& toAcl, Access& withAccess);

    const std::optional<std::string>& server() const { return server_; }
    void setServer(std::optional<std::string> value) { server_ = std::move(value); }
    std::int64_t port() const { return port_; }
    void setPort(std::int64_t value) { port_ = value; }
    const std::optional<std::string>& user() const { return user_; }
    void setUser(std::optional<std::string> value) { user_ = std::move(value); }
    const std::optional<std::string>& keyPath() const { return keyPath_; }
    void setKeyPath(std::optional<std::string> value) { keyPath_ = std::move(value); }
    const std::optional<std::string>& keyName() const { return keyName_; }
    void setKeyName(std::optional<std::string> value) { keyName_ = std::move(value); }
    const std::optional<std::string>& keyID() const { return keyID_; }
    void setKeyID(std::optional<std::string> value) { keyID_ = std::move(value); }
    const std::optional<std::string>& askPassPath() const { return askPassPath_; }
    void setAskPassPath(std::optional<std::string> value) { askPassPath_ = std::move(value); }
    std::int64_t authMethod() const { return authMethod_; }
    void setAuthMethod(std::int64_t value) { authMethod_ = value; }

  private:
    explicit QMSSHAuthHelper(Keychain& keychain) : keychain_(keychain) {}

    Keychain& keychain_;
    std::optional<std::string> server_;
    std::int64_t port_ = 0;
    std::optional<std::string> user_;
    std::optional<std::string> keyPath_;
    std::optional<std::string> keyName_;
    std::optional<std::string> keyID_;
    std::optional<std::string> askPassPath_;
    std::int64_t authMethod_ = 0;
};

// Whether an access-list entry lets the application with this identity data
// decrypt: an entry without an application list lets every application.
bool aclTrustsApplication(const AclEntry& acl, std::span<const std::uint8_t> identity);

}  // namespace moletrail
