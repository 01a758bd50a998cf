/*
 * Stores keychain items in one XML property list holding a format version and an array of item
 * dictionaries, each with an id no other item has. Every operation goes through withItems: it
 * takes a FileLock with the write flag, reads and checks the whole file, hands the item array to a
 * callback, and for a write re-encodes and atomically replaces the file only when the callback
 * succeeded. Queries match items by class and attributes; later operations address an item by the
 * id that find or add returned. Failures set a problem text and log an error.
 */
#include "platform/keychain/file_keychain.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/model/plist_value.h"
#include "platform/model/uuid.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"

namespace moletrail {

namespace {

// Written into every file and the only version accepted when reading.
constexpr std::int64_t kFormatVersion = 1;

const char* attributeKey(ItemAttribute attribute) {
    switch (attribute) {
        case ItemAttribute::kLabel:
            return "label";
        case ItemAttribute::kComment:
            return "comment";
        case ItemAttribute::kDescription:
            return "description";
    }
    // Returned for a value outside the enumeration.
    return "label";
}

// Gives "" when the key is missing or not text, so a missing attribute matches an empty query
// field.
std::string textAt(const Dictionary& item, std::string_view key) {
    const Value* value = item.find(key);
    return value && value->asText() ? *value->asText() : std::string();
}

// A file of our format version whose items each have an id of their own: an
// item that cannot be told apart from another could only be changed or
// deleted by mistake, and a later version may hold what we would drop.
bool isReadableFormat(const Dictionary& top, const Array& items) {
    // The version must be an integer equal to kFormatVersion, and every element a dictionary with
    // a text id; an empty item list is readable.
    const Value* version = top.find("version");
    if (!version || !version->asInteger() || *version->asInteger() != kFormatVersion) return false;
    std::set<std::string> ids;
    for (const Value& value : items) {
        const Dictionary* item = value.asDictionary();
        const Value* id = item ? item->find("id") : nullptr;
        if (!id || !id->asText() || !ids.insert(*id->asText()).second) return false;
    }
    return true;
}

Dictionary itemOf(const ItemQuery& query) {
    const bool generic = query.itemClass == ItemClass::kGenericPassword;
    // Each new item gets a fresh UUID as its id.
    Dictionary item{{"id", newUUIDString()}, {"class", generic ? "genp" : "inet"}};
    item.set("account", query.account);
    if (generic) {
        item.set("service", query.service);
    } else {
        item.set("server", query.server);
        item.set("path", query.path);
        item.set("security_domain", query.securityDomain);
        // The port is stored as a 64-bit integer; protocol and authentication type as
        // four-character text.
        item.set("port", static_cast<std::int64_t>(query.port));
        item.set("protocol", fourCharText(query.protocol));
        item.set("authentication_type", fourCharText(query.authenticationType));
    }
    return item;
}

bool matches(const Dictionary& item, const ItemQuery& query) {
    const bool generic = query.itemClass == ItemClass::kGenericPassword;
    // The class is compared first, so a generic item never matches an internet query and the
    // reverse.
    if (textAt(item, "class") != (generic ? "genp" : "inet")) return false;
    if (textAt(item, "account") != query.account) return false;
    if (generic) return textAt(item, "service") == query.service;
    const Value* port = item.find("port");
    // An internet item must have a port entry; missing text attributes compare as "".
    return textAt(item, "server") == query.server && textAt(item, "path") == query.path &&
           textAt(item, "security_domain") == query.securityDomain && port != nullptr &&
           port->integerValue() == query.port &&
           textAt(item, "protocol") == fourCharText(query.protocol) &&
           textAt(item, "authentication_type") == fourCharText(query.authenticationType);
}

// The first item with the id; isReadableFormat already rejected files with duplicate ids.
Dictionary* itemWithId(Array& items, const std::string& id) {
    for (Value& value : items) {
        Dictionary* item = value.asDictionary();
        if (item && textAt(*item, "id") == id) return item;
    }
    return nullptr;
}

}  // namespace

std::string FileKeychain::defaultPath() {
    return joinPath(joinPath(dataHome(), "moletrail"), "keychain.plist");
}

KeychainStatus FileKeychain::withItems(bool write,
                                       const std::function<KeychainStatus(Array&)>& work) {
    const std::filesystem::path file(path_);
    const std::filesystem::path directory = file.parent_path();
    std::error_code error;
    // With no directory, a read hands work an empty array without locking or creating anything, so
    // a lookup gives kItemNotFound.
    if (!directory.empty() && !std::filesystem::exists(directory, error)) {
        if (!write) {
            Array none;
            return work(none);
        }
        // Its result is not checked here; the lock and write below report the outcome.
        createPrivateDirectories(directory.string());
    }
    // The lock lasts to the end of the function, so reading, changing and rewriting the file
    // happen under one lock.
    const FileLock lock(path_, write);
    if (!lock.held()) {
        // errno is saved before the strings and log calls below can change it.
        const int cause = errno;
        setProblem("the keychain file " + path_ + " cannot be locked (" + path_ +
                   ".lock: " + std::strerror(cause) + ")");
        logError("Cannot lock the keychain file " + path_ + ": " + std::strerror(cause));
        return KeychainStatus::kNotAvailable;
    }

    // A file its owner made read-only is not replaced behind their back
    // (the directory would allow it).
    struct stat info {};
    // A file that does not exist yet fails stat and is not treated as read-only.
    if (write && ::stat(path_.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0) {
        setProblem("the keychain file " + path_ + " is read-only");
        logError("The keychain file " + path_ + " is read-only; it is not changed");
        return KeychainStatus::kFailed;
    }

    Array items;
    // When readWholeFile gives nothing, the store starts empty; content whose status is not kRead
    // leaves root null and is reported as damaged.
    if (const auto content = readWholeFile(path_, kMaxStoreFileSize)) {
        PlistPtr root = content->status == ReadStatus::kRead ? parsePlist(content->bytes) : nullptr;
        const auto value = root ? valueFromPlist(root.get()) : std::nullopt;
        const Dictionary* top = value ? value->asDictionary() : nullptr;
        const Value* list = top ? top->find("items") : nullptr;
        if (!list || !list->asArray() || !isReadableFormat(*top, *list->asArray())) {
            setProblem("the keychain file " + path_ +
                       " cannot be read; it is left as it is (move it away to start afresh)");
            logError("The keychain file " + path_ +
                     " cannot be read; it is left as it is and not changed");
            // Returning before work runs means a damaged file is never overwritten, and reads fail
            // too.
            return KeychainStatus::kDamaged;
        }
        items = *list->asArray();
    }

    const KeychainStatus status = work(items);
    // Reads and failing callbacks return here, so nothing is written for them.
    if (status != KeychainStatus::kSuccess || !write) return status;
    PlistPtr root =
        plistFromValue(Value(Dictionary{{"version", kFormatVersion}, {"items", std::move(items)}}));
    if (!root || !replaceFileAtomically(path_, xmlPlist(root.get()), 0600)) {
        // errno here comes from replaceFileAtomically; when encoding failed there is no errno to
        // report.
        const std::string cause = root ? std::strerror(errno) : "the items cannot be encoded";
        setProblem("the keychain file " + path_ + " cannot be written (" + cause + ")");
        logError("Cannot write the keychain file " + path_ + ": " + cause);
        return KeychainStatus::kFailed;
    }
    return KeychainStatus::kSuccess;
}

KeychainStatus FileKeychain::changeItem(const ItemReference& item,
                                        const std::function<void(Dictionary&)>& change) {
    return withItems(true, [&](Array& items) {
        Dictionary* found = itemWithId(items, item.id);
        // A missing id gives kItemNotFound and the file is not rewritten.
        if (!found) return KeychainStatus::kItemNotFound;
        change(*found);
        return KeychainStatus::kSuccess;
    });
}

KeychainResult<ItemReference> FileKeychain::doFind(const ItemQuery& query) {
    std::optional<ItemReference> found;
    const KeychainStatus status = withItems(false, [&](Array& items) {
        // The first matching item in file order wins.
        for (const Value& value : items) {
            const Dictionary* item = value.asDictionary();
            if (item && matches(*item, query)) {
                found = ItemReference{textAt(*item, "id")};
                return KeychainStatus::kSuccess;
            }
        }
        return KeychainStatus::kItemNotFound;
    });
    return {status, found};
}

KeychainResult<ItemReference> FileKeychain::doAdd(const ItemQuery& query,
                                                  std::span<const std::uint8_t> secret) {
    // The item and its id are built before the lock is taken; if a duplicate is found the
    // reference is dropped and nothing is written.
    Dictionary item = itemOf(query);
    const ItemReference reference{textAt(item, "id")};
    item.set("data", Bytes(secret.begin(), secret.end()));
    item.set("access", accessToValue(initialAccessForNewItem()));
    const KeychainStatus status = withItems(true, [&](Array& items) {
        for (const Value& value : items) {
            // A duplicate is any item matching the same query, whatever its data.
            if (value.asDictionary() && matches(*value.asDictionary(), query)) {
                return KeychainStatus::kDuplicateItem;
            }
        }
        items.emplace_back(std::move(item));
        return KeychainStatus::kSuccess;
    });
    if (status != KeychainStatus::kSuccess) return KeychainResult<ItemReference>::failure(status);
    return KeychainResult<ItemReference>::success(reference);
}

KeychainResult<SecureBytes> FileKeychain::doReadData(const ItemReference& item) {
    std::optional<SecureBytes> data;
    const KeychainStatus status = withItems(false, [&](Array& items) {
        const Dictionary* found = itemWithId(items, item.id);
        const Value* stored = found ? found->find("data") : nullptr;
        // A missing item and data that is not bytes both give kItemNotFound.
        if (!stored || !stored->asData()) return KeychainStatus::kItemNotFound;
        data = SecureBytes(stored->asData()->begin(), stored->asData()->end());
        return KeychainStatus::kSuccess;
    });
    return {status, std::move(data)};
}

KeychainStatus FileKeychain::doModifyData(const ItemReference& item,
                                          std::span<const std::uint8_t> secret) {
    return changeItem(
        item, [&](Dictionary& found) { found.set("data", Bytes(secret.begin(), secret.end())); });
}

KeychainStatus FileKeychain::doModifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                               std::string_view value) {
    // attributeKey maps the attribute to its dictionary key; any earlier value is replaced.
    return changeItem(item, [&](Dictionary& found) { found.set(attributeKey(attribute), value); });
}

KeychainStatus FileKeychain::doDeleteItem(const ItemReference& item) {
    return withItems(true, [&](Array& items) {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->asDictionary() && textAt(*it->asDictionary(), "id") == item.id) {
                // Returning right after erase keeps the invalidated iterator from being used.
                items.erase(it);
                return KeychainStatus::kSuccess;
            }
        }
        return KeychainStatus::kItemNotFound;
    });
}

KeychainResult<Access> FileKeychain::doCopyAccess(const ItemReference& item) {
    std::optional<Access> access;
    const KeychainStatus status = withItems(false, [&](Array& items) {
        const Dictionary* found = itemWithId(items, item.id);
        if (!found) return KeychainStatus::kItemNotFound;
        const Value* stored = found->find("access");
        // A missing access entry gives a default Access; one that accessFromValue cannot read
        // gives kDamaged, and as this is a read the file is left unchanged.
        access = stored ? accessFromValue(*stored) : Access{};
        return access ? KeychainStatus::kSuccess : KeychainStatus::kDamaged;
    });
    return {status, std::move(access)};
}

KeychainStatus FileKeychain::doSetAccess(const ItemReference& item, const Access& access) {
    return changeItem(item, [&](Dictionary& found) { found.set("access", accessToValue(access)); });
}

}  // namespace moletrail
