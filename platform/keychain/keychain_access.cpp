// What both keychain backends share: status texts, four-character codes,
// trusted applications and the stored form of access lists.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// Gives the words that Keychain::remember falls back on when a backend set no reason of its own.
// The switch names every enumerator, so "unknown" is reached only for a value cast into the enum
// from outside its list.
const char* keychainStatusText(KeychainStatus status) {
    switch (status) {
        case KeychainStatus::kSuccess:
            return "success";
        case KeychainStatus::kItemNotFound:
            return "item not found";
        case KeychainStatus::kDuplicateItem:
            return "an item for it exists already";
        case KeychainStatus::kNotAvailable:
            return "the keychain does not answer";
        case KeychainStatus::kDamaged:
            return "the keychain's storage cannot be read";
        case KeychainStatus::kFailed:
            return "the keychain refused the change";
        case KeychainStatus::kInvalidApplication:
            return "a trusted program's file cannot be read";
    }
    return "unknown";
}

}  // namespace

// Runs after every public call through answer(). kItemNotFound counts as an answer and not a
// failure, so lastProblem stays empty for it. For example, kFailed with no reason set gives "the
// keychain refused the change". Clearing problem_ keeps a reason set during one call from being
// reported by the next.
void Keychain::remember(KeychainStatus status) {
    lastStatus_ = status;
    const bool failed =
        status != KeychainStatus::kSuccess && status != KeychainStatus::kItemNotFound;
    lastProblem_ = !failed            ? std::string()
                   : problem_.empty() ? keychainStatusText(status)
                                      : problem_;
    problem_.clear();
}

// The inverse of fourCharCode: the highest byte comes first, so 0x73736820 gives "ssh ". The
// result always has four characters, even when some are NUL; a code of 0 gives four NULs.
std::string fourCharText(std::uint32_t code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
            static_cast<char>(code >> 8), static_cast<char>(code)};
}

KeychainResult<TrustedApplication> trustedApplicationFromPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An empty path, or a file that cannot be opened, is refused before anything is read.
    if (path.empty() || !in) {
        return KeychainResult<TrustedApplication>::failure(KeychainStatus::kInvalidApplication);
    }
    // Reads the whole program file into memory, because the identity is its SHA-256 over all
    // bytes.
    const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal; only bad() signals a read error, which would
    // otherwise hash a partial file.
    if (in.bad()) {
        return KeychainResult<TrustedApplication>::failure(KeychainStatus::kInvalidApplication);
    }
    const Sha256Digest digest = sha256(content);
    return KeychainResult<TrustedApplication>::success(
        TrustedApplication{path, Bytes(digest.begin(), digest.end())});
}

Access initialAccessForNewItem() {
    // The running program's file does not change while it runs: hash it once.
    static const std::optional<TrustedApplication> self =
        []() -> std::optional<TrustedApplication> {
        const std::string path = executablePath();
        if (path.empty()) return std::nullopt;
        return trustedApplicationFromPath(path).value;
    }();
    AclEntry entry;
    entry.authorizations = {std::string(kAuthorizationDecrypt)};
    // Makes the application list present even when `self` is empty. An absent list means any
    // application, while a present empty one lists none.
    entry.applications.emplace();
    if (self) entry.applications->push_back(*self);
    return Access{{std::move(entry)}};
}

// Each entry becomes a dictionary. The "applications" key is written only when the list is
// present, so accessFromValue can still tell "any application" from an empty list.
Value accessToValue(const Access& access) {
    Array entries;
    for (const AclEntry& entry : access.entries) {
        Dictionary d;
        Array authorizations;
        for (const auto& a : entry.authorizations) authorizations.emplace_back(a);
        d.set("authorizations", std::move(authorizations));
        if (entry.applications) {
            Array applications;
            for (const auto& app : *entry.applications) {
                applications.emplace_back(
                    Dictionary{{"path", app.path}, {"identity", app.identity}});
            }
            d.set("applications", std::move(applications));
        }
        d.set("description", entry.description);
        d.set("prompt_flags", static_cast<std::int64_t>(entry.promptFlags));
        entries.emplace_back(std::move(d));
    }
    return Value(std::move(entries));
}

// Rejects the whole list when any entry is malformed, never part of it. "authorizations" is
// required, and so are a text path and data identity for each application. A missing or non-text
// description is left empty, and missing prompt flags stay 0.
std::optional<Access> accessFromValue(const Value& value) {
    const Array* entries = value.asArray();
    if (!entries) return std::nullopt;
    Access access;
    for (const Value& item : *entries) {
        const Dictionary* d = item.asDictionary();
        if (!d) return std::nullopt;
        AclEntry entry;
        const Value* authorizations = d->find("authorizations");
        if (!authorizations || !authorizations->asArray()) return std::nullopt;
        for (const Value& a : *authorizations->asArray()) {
            if (!a.asText()) return std::nullopt;
            entry.authorizations.push_back(*a.asText());
        }
        if (const Value* applications = d->find("applications")) {
            if (!applications->asArray()) return std::nullopt;
            entry.applications.emplace();
            for (const Value& app : *applications->asArray()) {
                const Dictionary* a = app.asDictionary();
                const Value* path = a ? a->find("path") : nullptr;
                const Value* identity = a ? a->find("identity") : nullptr;
                if (!path || !path->asText() || !identity || !identity->asData()) {
                    return std::nullopt;
                }
                entry.applications->push_back({*path->asText(), *identity->asData()});
            }
        }
        if (const Value* description = d->find("description");
            description && description->asText()) {
            entry.description = *description->asText();
        }
        if (const Value* flags = d->find("prompt_flags")) {
            // The conversion to std::uint32_t keeps the low 32 bits of the stored integer.
            entry.promptFlags = static_cast<std::uint32_t>(flags->integerValue());
        }
        access.entries.push_back(std::move(entry));
    }
    return access;
}

}  // namespace moletrail
