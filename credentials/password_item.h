// A handle on one password item of the user's keychain: a generic password
// (service and account) or an internet password (server, account, path,
// port, protocol). The handle keeps the item's identifying values and the
// descriptive attributes written through it, never the secret.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"

namespace moletrail {

class PasswordItem {
  public:
    virtual ~PasswordItem() = default;
    PasswordItem(const PasswordItem&) = delete;
    PasswordItem& operator=(const PasswordItem&) = delete;

    // The secret as text: at most its first 1023 bytes, cut at the first NUL
    // byte. None when it cannot be read or is not UTF-8.
    std::optional<std::string> readSecret() const;
    // An absent text changes nothing. Failures are not reported.
    void replaceSecret(std::optional<std::string_view> secret);
    // True when the keychain accepted the change; the handle keeps the value
    // either way.
    bool writeLabel(std::string_view label);
    bool writeComment(std::string_view comment);
    bool writeDescription(std::string_view description);
    // True when the item is gone (deleted now, or by another program
    // before); the keychain's lastProblem() says why it is not. The handle
    // stays usable as an object.
    bool deleteFromKeychain();

    const std::string& account() const { return account_; }
    const std::optional<std::string>& label() const { return label_; }
    const std::optional<std::string>& comment() const { return comment_; }
    const std::optional<std::string>& description() const { return description_; }

    // The keychain item behind the handle, for the access-list operations.
    Keychain& keychain() const { return keychain_; }
    const ItemReference& reference() const { return reference_; }

    // Readings longer than this are cut.
    static constexpr std::size_t kMaxSecretBytes = 1023;

  protected:
    PasswordItem(Keychain& keychain, ItemReference reference, std::string account)
        : keychain_(keychain), reference_(std::move(reference)), account_(std::move(account)) {}

  private:
    bool writeAttribute(ItemAttribute attribute, std::string_view value,
                        std::optional<std::string>& kept);

    Keychain& keychain_;
    ItemReference reference_;
    std::string account_;
    std::optional<std::string> label_;
    std::optional<std::string> comment_;
    std::optional<std::string> description_;
};

class GenericPasswordItem : public PasswordItem {
  public:
    // None without a keychain call when the account is absent or empty; the
    // service is passed as given. `status`, when given, receives the
    // lookup's status: kItemNotFound also when no call was made.
    static std::unique_ptr<GenericPasswordItem> findGenericPassword(
        std::optional<std::string_view> service, std::optional<std::string_view> account,
        Keychain& keychain = defaultKeychain(), KeychainStatus* status = nullptr);
    // None without a keychain call when the service or account is absent or
    // empty, or the secret is absent (it may be empty).
    static std::unique_ptr<GenericPasswordItem> addGenericPassword(
        std::optional<std::string_view> service, std::optional<std::string_view> account,
        std::optional<std::string_view> secret, Keychain& keychain = defaultKeychain());

    const std::string& service() const { return service_; }

  private:
    GenericPasswordItem(Keychain& keychain, ItemReference reference, std::string service,
                        std::string account)
        : PasswordItem(keychain, std::move(reference), std::move(account)),
          service_(std::move(service)) {}

    std::string service_;
};

class InternetPasswordItem : public PasswordItem {
  public:
    // None without a keychain call when the account or server is absent or
    // empty. An absent path is the empty text. Security domain none,
    // authentication type the default. `status` as for a generic password.
    static std::unique_ptr<InternetPasswordItem> findInternetPassword(
        std::optional<std::string_view> server, std::optional<std::string_view> account,
        std::optional<std::string_view> path, std::uint16_t port, std::uint32_t protocol,
        Keychain& keychain = defaultKeychain(), KeychainStatus* status = nullptr);
    // As find, and the secret must be present and non-empty.
    static std::unique_ptr<InternetPasswordItem> addInternetPassword(
        std::optional<std::string_view> server, std::optional<std::string_view> account,
        std::optional<std::string_view> secret, std::optional<std::string_view> path,
        std::uint16_t port, std::uint32_t protocol, Keychain& keychain = defaultKeychain());

    const std::string& server() const { return server_; }
    const std::string& path() const { return path_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t protocol() const { return protocol_; }

  private:
    InternetPasswordItem(Keychain& keychain, ItemReference reference, const ItemQuery& query)
        : PasswordItem(keychain, std::move(reference), query.account),
          server_(query.server),
          path_(query.path),
          port_(query.port),
          protocol_(query.protocol) {}

    std::string server_;
    std::string path_;
    std::uint16_t port_;
    std::uint32_t protocol_;
};

}  // namespace moletrail
