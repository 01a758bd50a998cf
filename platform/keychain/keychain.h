// The user's keychain: password items with their identifying values,
// descriptive attributes, secret data and access list. Two backends stand
// behind this interface: the Secret Service (the desktop's keyring, through
// libsecret) and an embedded file keychain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secure_buffer.h"
#include "platform/model/value.h"

namespace moletrail {

// Results of keychain calls. Logged as numbers, so the values stay fixed.
enum class KeychainStatus : long {
    kSuccess = 0,
    kItemNotFound = 1,        // no such item, or it is locked
    kDuplicateItem = 2,       // an item with the same identifying values exists
    kNotAvailable = 3,        // the keychain does not answer or cannot be opened
    kDamaged = 4,             // the keychain's storage cannot be read; left untouched
    kFailed = 5,              // any other refusal
    kInvalidApplication = 6,  // a trusted application's program cannot be read
};

enum class ItemClass { kGenericPassword, kInternetPassword };

// Four-character codes, as 32-bit big-endian values ('ssh ' = 0x73736820).
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(code[3])};
}
std::string fourCharText(std::uint32_t code);

inline constexpr std::uint32_t kProtocolSSH = fourCharCode("ssh ");
inline constexpr std::uint32_t kAuthenticationTypeDefault = fourCharCode("dflt");

// The values that identify an item. A generic password is named by service
// and account; an internet password by server, account, path, port,
// protocol, authentication type and security domain.
struct ItemQuery {
    ItemClass itemClass = ItemClass::kGenericPassword;
    std::string service;
    std::string account;
    std::string server;
    std::string path;
    std::string securityDomain;
    std::uint16_t port = 0;
    std::uint32_t protocol = 0;
    std::uint32_t authenticationType = 0;

    bool operator==(const ItemQuery&) const = default;
};

enum class ItemAttribute { kLabel, kComment, kDescription };

// An application on an access list, recognised by its identity data (the
// SHA-256 of its program file), not by its path.
struct TrustedApplication {
    std::string path;
    Bytes identity;
};

inline constexpr std::string_view kAuthorizationDecrypt = "decrypt";

// One entry of an item's access list: what it authorises, for which
// applications (none: any application), its description and prompt flags.
struct AclEntry {
    std::vector<std::string> authorizations;
    std::optional<std::vector<TrustedApplication>> applications;
    std::string description;
    std::uint32_t promptFlags = 0;
};

struct Access {
    std::vector<AclEntry> entries;
};

// A reference to one item of a keychain, valid as long as the item exists.
struct ItemReference {
    std::string id;
};

template <class T>
struct KeychainResult {
    KeychainStatus status = KeychainStatus::kFailed;
    std::optional<T> value;  // present exactly when status is kSuccess

    static KeychainResult success(T v) { return {KeychainStatus::kSuccess, std::move(v)}; }
    static KeychainResult failure(KeychainStatus s) { return {s, std::nullopt}; }
};

class Keychain {
  public:
    virtual ~Keychain() = default;

    // A short name for messages: "secret-service" or "file:PATH".
    virtual std::string name() const = 0;

    KeychainResult<ItemReference> find(const ItemQuery& query) { return answer(doFind(query)); }
    // Stores a new item with its secret; its access list gets one decrypting
    // entry that lists the calling program.
    KeychainResult<ItemReference> add(const ItemQuery& query,
                                      std::span<const std::uint8_t> secret) {
        return answer(doAdd(query, secret));
    }
    KeychainResult<SecureBytes> readData(const ItemReference& item) {
        return answer(doReadData(item));
    }
    KeychainStatus modifyData(const ItemReference& item, std::span<const std::uint8_t> secret) {
        return answer(doModifyData(item, secret));
    }
    KeychainStatus modifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                   std::string_view value) {
        return answer(doModifyAttribute(item, attribute, value));
    }
    KeychainStatus deleteItem(const ItemReference& item) { return answer(doDeleteItem(item)); }
    KeychainResult<Access> copyAccess(const ItemReference& item) {
        return answer(doCopyAccess(item));
    }
    KeychainStatus setAccess(const ItemReference& item, const Access& access) {
        return answer(doSetAccess(item, access));
    }

    // The status of the last call, and why it failed in words for a person
    // ("" after a success or "not found"). Kept like errno, for the callers
    // whose own results say no more than "none" or "not done".
    KeychainStatus lastStatus() const { return lastStatus_; }
    const std::string& lastProblem() const { return lastProblem_; }

  protected:
    virtual KeychainResult<ItemReference> doFind(const ItemQuery& query) = 0;
    virtual KeychainResult<ItemReference> doAdd(const ItemQuery& query,
                                                std::span<const std::uint8_t> secret) = 0;
    virtual KeychainResult<SecureBytes> doReadData(const ItemReference& item) = 0;
    virtual KeychainStatus doModifyData(const ItemReference& item,
                                        std::span<const std::uint8_t> secret) = 0;
    virtual KeychainStatus doModifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                             std::string_view value) = 0;
    virtual KeychainStatus doDeleteItem(const ItemReference& item) = 0;
    virtual KeychainResult<Access> doCopyAccess(const ItemReference& item) = 0;
    virtual KeychainStatus doSetAccess(const ItemReference& item, const Access& access) = 0;

    // A backend says here why the call in progress fails; a failure without
    // a reason of its own gets its status's text.
    void setProblem(std::string problem) { problem_ = std::move(problem); }

  private:
    template <class T>
    KeychainResult<T> answer(KeychainResult<T> result) {
        remember(result.status);
        return result;
    }
    KeychainStatus answer(KeychainStatus status) {
        remember(status);
        return status;
    }
    void remember(KeychainStatus status);

    std::string problem_;  // set by the call in progress
    KeychainStatus lastStatus_ = KeychainStatus::kSuccess;
    std::string lastProblem_;
};

// The trusted-application reference of the program at `path`: its identity
// data is the SHA-256 of the file. kInvalidApplication when it cannot be read.
KeychainResult<TrustedApplication> trustedApplicationFromPath(const std::string& path);

// The access list a new item starts with: one decrypting entry that lists
// the running program.
Access initialAccessForNewItem();

// Access lists as values, for the backends' storage.
Value accessToValue(const Access& access);
std::optional<Access> accessFromValue(const Value& value);

// The keychain chosen by MOLETRAIL_KEYCHAIN: "secret-service", "file" or
// "file:PATH". Unset: the Secret Service when it answers on the session bus
// within a short bound, else the file keychain at
// $XDG_DATA_HOME/moletrail/keychain.plist. Made on first use and kept.
Keychain& defaultKeychain();

// Whether `keychain` is the keychain file only because no Secret Service
// answered (no setting chose it): secrets stored there are not encrypted,
// which the user should hear about when one is stored.
bool isFileFallback(const Keychain& keychain);

// One sentence saying so, naming the file and the way to the desktop keyring.
std::string fileFallbackWarning(const Keychain& keychain);

// Where `keychain` keeps secrets, for people: "the desktop keyring (Secret
// Service)", "the keychain file PATH", or "no keychain".
std::string keychainPlace(const Keychain& keychain);

// The keychain file that secrets went to while no Secret Service answered,
// when `chosen` is the Secret Service that no setting chose (so a later run
// found the keyring) and that file exists: a secret the keyring does not
// have may be there. None otherwise.
std::unique_ptr<Keychain> keychainLeftBehind(const Keychain& chosen);

// The same choice from an explicit setting; none (with one line in the log)
// for a setting that names no keychain or a Secret Service that is missing.
std::unique_ptr<Keychain> openKeychain(std::optional<std::string_view> setting);
// Whether `setting` names a keychain: "secret-service", "file" or "file:PATH".
bool isKeychainSetting(std::string_view setting);

}  // namespace moletrail
