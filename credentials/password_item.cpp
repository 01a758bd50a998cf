/*
 * Implements the keychain password handles. The static find and add functions turn service and
 * account, or server, account, path, port and protocol, into an ItemQuery and wrap the item
 * reference the keychain returns. The instance methods then read, replace, relabel and delete that
 * item through the stored Keychain reference. Every text sent to the keychain goes through
 * cutAtNul first, so a handle's identifying values are the cut forms. Absent or empty identifying
 * values return null before any keychain call.
 */
#include "credentials/password_item.h"

#include <algorithm>

#include "platform/model/utf8.h"

namespace moletrail {

namespace {

// Texts go to the keychain as their UTF-8 bytes, cut at a NUL character.
std::string cutAtNul(std::string_view text) {
    // "ab\0cd" becomes "ab"; with no NUL, find gives npos and substr keeps the whole text.
    return std::string(text.substr(0, text.find('\0')));
}

bool presentAndNotEmpty(const std::optional<std::string_view>& text) {
    // Emptiness is judged after the cut, so a text that starts with NUL counts as empty.
    return text && !cutAtNul(*text).empty();
}

ItemQuery genericQuery(std::string_view service, std::string_view account) {
    ItemQuery query;
    query.itemClass = ItemClass::kGenericPassword;
    query.service = cutAtNul(service);
    query.account = cutAtNul(account);
    return query;
}

ItemQuery internetQuery(std::string_view server, std::string_view account,
                        std::optional<std::string_view> path, std::uint16_t port,
                        std::uint32_t protocol) {
    ItemQuery query;
    query.itemClass = ItemClass::kInternetPassword;
    query.server = cutAtNul(server);
    query.account = cutAtNul(account);
    // An absent path is queried as the empty text.
    query.path = path ? cutAtNul(*path) : std::string();
    query.port = port;
    query.protocol = protocol;
    query.authenticationType = kAuthenticationTypeDefault;
    return query;
}

}  // namespace

std::optional<std::string> PasswordItem::readSecret() const {
    const auto data = keychain_.readData(reference_);
    if (!data.value) return std::nullopt;
    const SecureBytes& bytes = *data.value;
    // The NUL search covers only the first kMaxSecretBytes bytes: 2000 bytes with no NUL give the
    // first 1023, while "pw\0rest" gives "pw".
    const std::size_t limit = std::min(bytes.size(), kMaxSecretBytes);
    const auto end =
        std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(limit), 0);
    std::string secret(bytes.begin(), end);
    // Checked after the cut, so only the bytes that are returned must be UTF-8.
    if (!isValidUtf8(secret)) return std::nullopt;
    return secret;
}

void PasswordItem::replaceSecret(std::optional<std::string_view> secret) {
    if (!secret) return;
    const std::string text = cutAtNul(*secret);
    // The status returned by modifyData is dropped.
    keychain_.modifyData(reference_, bytesOf(text));
}

bool PasswordItem::writeAttribute(ItemAttribute attribute, std::string_view value,
                                  std::optional<std::string>& kept) {
    // Kept uncut and before the keychain call, so the handle reports the value even when the
    // keychain refused it or stored only the part before a NUL.
    kept = std::string(value);
    return keychain_.modifyAttribute(reference_, attribute, cutAtNul(value)) ==
           KeychainStatus::kSuccess;
}

bool PasswordItem::writeLabel(std::string_view label) {
    return writeAttribute(ItemAttribute::kLabel, label, label_);
}

bool PasswordItem::writeComment(std::string_view comment) {
    return writeAttribute(ItemAttribute::kComment, comment, comment_);
}

bool PasswordItem::writeDescription(std::string_view description) {
    return writeAttribute(ItemAttribute::kDescription, description, description_);
}

bool PasswordItem::deleteFromKeychain() {
    const KeychainStatus status = keychain_.deleteItem(reference_);
    // An item that is already gone counts as deleted.
    return status == KeychainStatus::kSuccess || status == KeychainStatus::kItemNotFound;
}

std::unique_ptr<GenericPasswordItem> GenericPasswordItem::findGenericPassword(
    std::optional<std::string_view> service, std::optional<std::string_view> account,
    Keychain& keychain, KeychainStatus* status) {
    // Set first so that an early return still reports kItemNotFound.
    if (status) *status = KeychainStatus::kItemNotFound;
    if (!presentAndNotEmpty(account)) return nullptr;
    // An absent service is searched as the empty text; only the account has to be non-empty.
    const ItemQuery query = genericQuery(service.value_or(""), *account);
    auto found = keychain.find(query);
    if (status) *status = found.status;
    if (!found.value) return nullptr;
    return std::unique_ptr<GenericPasswordItem>(
        new GenericPasswordItem(keychain, std::move(*found.value), query.service, query.account));
}

std::unique_ptr<GenericPasswordItem> GenericPasswordItem::addGenericPassword(
    std::optional<std::string_view> service, std::optional<std::string_view> account,
    std::optional<std::string_view> secret, Keychain& keychain) {
    // Only the secret's presence is required here, so an empty secret is stored; the internet
    // variant requires it to be non-empty.
    if (!presentAndNotEmpty(account) || !presentAndNotEmpty(service) || !secret) return nullptr;
    const ItemQuery query = genericQuery(*service, *account);
    const std::string data = cutAtNul(*secret);
    auto added = keychain.add(query, bytesOf(data));
    if (!added.value) return nullptr;
    return std::unique_ptr<GenericPasswordItem>(
        new GenericPasswordItem(keychain, std::move(*added.value), query.service, query.account));
}

std::unique_ptr<InternetPasswordItem> InternetPasswordItem::findInternetPassword(
    std::optional<std::string_view> server, std::optional<std::string_view> account,
    std::optional<std::string_view> path, std::uint16_t port, std::uint32_t protocol,
    Keychain& keychain, KeychainStatus* status) {
    if (status) *status = KeychainStatus::kItemNotFound;
    if (!presentAndNotEmpty(account) || !presentAndNotEmpty(server)) return nullptr;
    const ItemQuery query = internetQuery(*server, *account, path, port, protocol);
    auto found = keychain.find(query);
    if (status) *status = found.status;
    if (!found.value) return nullptr;
    return std::unique_ptr<InternetPasswordItem>(
        new InternetPasswordItem(keychain, std::move(*found.value), query));
}

std::unique_ptr<InternetPasswordItem> InternetPasswordItem::addInternetPassword(
    std::optional<std::string_view> server, std::optional<std::string_view> account,
    std::optional<std::string_view> secret, std::optional<std::string_view> path,
    std::uint16_t port, std::uint32_t protocol, Keychain& keychain) {
    if (!presentAndNotEmpty(account) || !presentAndNotEmpty(server) ||
        !presentAndNotEmpty(secret)) {
        return nullptr;
    }
    const ItemQuery query = internetQuery(*server, *account, path, port, protocol);
    const std::string data = cutAtNul(*secret);
    auto added = keychain.add(query, bytesOf(data));
    if (!added.value) return nullptr;
    return std::unique_ptr<InternetPasswordItem>(
        new InternetPasswordItem(keychain, std::move(*added.value), query));
}

}  // namespace moletrail
