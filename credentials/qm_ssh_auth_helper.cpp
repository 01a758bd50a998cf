/*
 * Reads, stores and deletes one SSH credential in a keychain: either a server password, kept as an
 * internet password item keyed by server, user, port and the SSH protocol, or a key passphrase,
 * kept as a generic password item under kKeyCredentialService keyed by the key ID. The three
 * factories fix authMethod_ and the fields that name the entry. keychainItem looks the entry up
 * afresh on each call, and password, setPassword, deleteCredential and the access-list code all go
 * through it. After storing, setPassword names the entry and puts askpass-helper on its first
 * decrypting access-list entry through addAskPassToKeychainACL and then addAskPass.
 */
#include "credentials/qm_ssh_auth_helper.h"

#include <algorithm>

#include "keys/qm_ssh_private_key.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// The two authMethod_ values; with any other value keychainItem and addKeychainItemWithPassword
// find or add nothing.
constexpr std::int64_t kPasswordCredential = 0;
constexpr std::int64_t kKeyCredential = 1;

// One line on why askpass-helper could not be put on an item's access list.
void logAccessListFailure(const std::string& why) {
    logWarning("askpass-helper cannot be put on the access list of the keychain item: " + why);
}

// An access-list entry's contents can be read when every application on it
// carries identity data; a stored entry edited by hand may not.
bool contentsReadable(const AclEntry& acl) {
    // An entry without an application list counts as readable. A list in which even one
    // application has empty identity data makes the whole entry unreadable.
    return !acl.applications ||
           std::none_of(acl.applications->begin(), acl.applications->end(),
                        [](const TrustedApplication& app) { return app.identity.empty(); });
}

bool authorisesDecryption(const AclEntry& acl) {
    return std::find(acl.authorizations.begin(), acl.authorizations.end(), kAuthorizationDecrypt) !=
           acl.authorizations.end();
}

std::string optionalText(const std::optional<std::string>& text) {
    return text.value_or("");
}

}  // namespace

// Unreadable entries are logged and answered false, so a caller never rewrites a list it could not
// fully compare.
bool aclTrustsApplication(const AclEntry& acl, std::span<const std::uint8_t> identity) {
    if (!contentsReadable(acl)) {
        logAccessListFailure("an entry names a program without its digest (edited by hand?)");
        return false;
    }
    if (!acl.applications) return true;
    // std::equal over both ranges also compares lengths, so an identity that is only a prefix of
    // another does not match.
    return std::any_of(acl.applications->begin(), acl.applications->end(),
                       [&](const TrustedApplication& app) {
                           return std::equal(app.identity.begin(), app.identity.end(),
                                             identity.begin(), identity.end());
                       });
}

std::unique_ptr<QMSSHAuthHelper> QMSSHAuthHelper::initWithServer(
    std::optional<std::string> server, std::int64_t port, std::optional<std::string> user,
    std::optional<std::string> askPassPath, Keychain& keychain) {
    // Only absence is refused here. The port is not checked; keychainItem narrows it to 16 bits,
    // so a port of 65558 would be looked up as 22.
    if (!server || !user) return nullptr;
    std::unique_ptr<QMSSHAuthHelper> helper(new QMSSHAuthHelper(keychain));
    helper->authMethod_ = kPasswordCredential;
    helper->server_ = std::move(server);
    helper->port_ = port;
    helper->user_ = std::move(user);
    helper->askPassPath_ = std::move(askPassPath);
    return helper;
}

std::unique_ptr<QMSSHAuthHelper> QMSSHAuthHelper::initWithPrivateKey(
    const QMSSHPrivateKey* privateKey, std::optional<std::string> askPassPath, Keychain& keychain) {
    if (!privateKey) return nullptr;
    // A key name or ID that is not text is left absent rather than refusing the helper, unlike
    // initWithPrivateKeyPath, which refuses a helper without them.
    const auto text = [](const std::optional<Value>& value) -> std::optional<std::string> {
        if (value && value->asText()) return *value->asText();
        return std::nullopt;
    };
    std::unique_ptr<QMSSHAuthHelper> helper(new QMSSHAuthHelper(keychain));
    helper->authMethod_ = kKeyCredential;
    helper->keyPath_ = privateKey->absolutePath();
    helper->keyName_ = text(privateKey->key_name());
    helper->keyID_ = text(privateKey->key_id());
    helper->askPassPath_ = std::move(askPassPath);
    return helper;
}

std::unique_ptr<QMSSHAuthHelper> QMSSHAuthHelper::initWithPrivateKeyPath(
    std::optional<std::string> keyPath, std::optional<std::string> keyName,
    std::optional<std::string> keyID, std::optional<std::string> askPassPath, Keychain& keychain) {
    if (!keyPath || !keyName || !keyID) return nullptr;
    std::unique_ptr<QMSSHAuthHelper> helper(new QMSSHAuthHelper(keychain));
    helper->authMethod_ = kKeyCredential;
    helper->keyPath_ = std::move(keyPath);
    helper->keyName_ = std::move(keyName);
    helper->keyID_ = std::move(keyID);
    helper->askPassPath_ = std::move(askPassPath);
    return helper;
}

std::unique_ptr<PasswordItem> QMSSHAuthHelper::keychainItem(KeychainStatus* status) const {
    // Preset so that a caller whose authMethod_ is neither 0 nor 1 reads "not found" rather than
    // an unset status.
    if (status) *status = KeychainStatus::kItemNotFound;
    if (authMethod_ == kKeyCredential) {
        return GenericPasswordItem::findGenericPassword(kKeyCredentialService, keyID_, keychain_,
                                                        status);
    }
    if (authMethod_ == kPasswordCredential) {
        return InternetPasswordItem::findInternetPassword(server_, user_, std::nullopt,
                                                          static_cast<std::uint16_t>(port_),
                                                          kProtocolSSH, keychain_, status);
    }
    return nullptr;
}

std::unique_ptr<PasswordItem> QMSSHAuthHelper::addKeychainItemWithPassword(
    std::string_view secret) const {
    if (authMethod_ == kKeyCredential) {
        auto item = GenericPasswordItem::addGenericPassword(kKeyCredentialService, keyID_, secret,
                                                            keychain_);
        // The key file's path is kept as the item's comment, only when the item was added and the
        // path is known.
        if (item && keyPath_) item->writeComment(*keyPath_);
        return item;
    }
    if (authMethod_ == kPasswordCredential) {
        return InternetPasswordItem::addInternetPassword(server_, user_, secret, std::nullopt,
                                                         static_cast<std::uint16_t>(port_),
                                                         kProtocolSSH, keychain_);
    }
    return nullptr;
}

std::optional<std::string> QMSSHAuthHelper::password() const {
    const auto item = keychainItem();
    return item ? item->readSecret() : std::nullopt;
}

void QMSSHAuthHelper::setPassword(std::optional<std::string_view> secret) {
    if (!secret || secret->empty()) return;
    // An existing entry keeps its identity and only its secret changes; otherwise a new entry is
    // added.
    std::unique_ptr<PasswordItem> item = keychainItem();
    if (item) {
        item->replaceSecret(*secret);
    } else {
        item = addKeychainItemWithPassword(*secret);
    }
    // Nothing stored: the keychain's reason stays the last one.
    if (!item) return;
    if (authMethod_ == kKeyCredential) {
        // The description and label are rewritten on every store, so an entry edited elsewhere is
        // renamed. For example, server "example.org", port 22 and user "ann" give the label
        // "example.org:22 (ann)".
        item->writeDescription("SSH identity passhrase");
        item->writeLabel(optionalText(keyName_) + " (" + optionalText(keyID_) + ")");
    } else {
        item->writeDescription("SSH password");
        item->writeLabel(optionalText(server_) + ":" + std::to_string(port_) + " (" +
                         optionalText(user_) + ")");
    }
    // The result of the access-list step is not returned; a failure only shows in the log.
    if (askPassPath_ && !askPassPath_->empty()) addAskPassToKeychainACL();
}

bool QMSSHAuthHelper::deleteCredential(KeychainStatus* status) {
    KeychainStatus found = KeychainStatus::kItemNotFound;
    const auto item = keychainItem(&found);
    // With no item, the lookup's own status is passed on: kItemNotFound, or the keychain's
    // failure. A failed deletion reports the keychain's last status.
    const KeychainStatus result = !item                        ? found
                                  : item->deleteFromKeychain() ? KeychainStatus::kSuccess
                                                               : keychain_.lastStatus();
    if (status) *status = result;
    // Deleted and never stored both count as success, since in either case no entry remains.
    return result == KeychainStatus::kSuccess || result == KeychainStatus::kItemNotFound;
}

bool QMSSHAuthHelper::addAskPassToKeychainACL() {
    auto askPass = trustedApplicationFromPath(optionalText(askPassPath_));
    // Without the program's identity data no access-list entry could name it, so nothing is looked
    // up.
    if (!askPass.value || askPass.value->identity.empty()) {
        logAccessListFailure("its program file " + optionalText(askPassPath_) + " cannot be read");
        return false;
    }
    const auto item = keychainItem();
    // The access list is read from the keychain that holds the item, which need not be keychain_
    // itself.
    auto access = item ? item->keychain().copyAccess(item->reference())
                       : KeychainResult<Access>::failure(KeychainStatus::kItemNotFound);
    if (!access.value) {
        logAccessListFailure(item ? "the list cannot be read: " + keychain_.lastProblem()
                                  : std::string("the item is not there"));
        return false;
    }
    // Only decrypting entries matter, because askpass-helper must read the secret. The first such
    // entry is remembered as the one to extend, but any later entry that already trusts the
    // program ends the search. For example, with entries [sign only, decrypt {A}, decrypt
    // {askpass}], the result is true and nothing changes.
    AclEntry* first = nullptr;
    for (AclEntry& acl : access.value->entries) {
        if (!authorisesDecryption(acl)) continue;
        if (!first) first = &acl;
        if (aclTrustsApplication(acl, askPass.value->identity)) return true;
    }
    // No decrypting entry at all: nothing to extend, and nothing is logged.
    if (!first) return false;
    // first always has an application list when this is reached, because an entry without one
    // trusts every program and would already have returned true above.
    return addAskPass(*askPass.value, *first, *access.value);
}

bool QMSSHAuthHelper::addAskPass(const TrustedApplication& askPass, AclEntry& toAcl,
                                 Access& withAccess) {
    // Checked again because callers may reach this method directly, not only through
    // addAskPassToKeychainACL.
    if (!contentsReadable(toAcl)) {
        logAccessListFailure("an entry names a program without its digest (edited by hand?)");
        return false;
    }
    if (askPass.identity.empty()) {
        logAccessListFailure("its program file " + askPass.path + " cannot be read");
        return false;
    }
    // An absent list becomes a list holding only the askpass program.
    std::vector<TrustedApplication> applications =
        toAcl.applications.value_or(std::vector<TrustedApplication>{});
    applications.push_back(askPass);
    // toAcl lies inside withAccess, so writing withAccess back carries the added application. The
    // item is then looked up again to find where to write it.
    toAcl.applications = std::move(applications);
    const auto item = keychainItem();
    const KeychainStatus status = item ? item->keychain().setAccess(item->reference(), withAccess)
                                       : KeychainStatus::kItemNotFound;
    if (status != KeychainStatus::kSuccess) {
        logAccessListFailure(item ? "the list cannot be written: " + keychain_.lastProblem()
                                  : std::string("the item is not there"));
        return false;
    }
    return true;
}

}  // namespace moletrail
