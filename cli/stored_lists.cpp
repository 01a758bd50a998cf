/*
 * Reads and writes, in the standard preference store, the stored profile and key lists and the
 * names of profiles. Any failure of the store or of an archive becomes a CliError that names the
 * file's path. Both lists are archived record lists, under "proxies" and "identities". Names are a
 * separate id-to-name dictionary under "profile_names", so a profile and its name are saved by
 * separate calls. findProfile turns what a user types into a profile by trying its id, then its
 * name, then its index, and requireProfileName keeps names from being taken for ids or indexes.
 */
#include "cli/stored_lists.h"

#include <algorithm>

#include "cli/cli_error.h"
#include "cli/input_checks.h"
#include "handover/text_encodings.h"
#include "platform/model/keyed_archive.h"
#include "platform/model/preference_store.h"

namespace moletrail::cli {

namespace {

// Throws with the user's words for a store that could not be read or
// written; nothing for kOk.
void requireStored(PreferenceStatus status) {
    // kDamaged means the file could not be read. Every status other than kOk is reported as a
    // failed write.
    const std::string& path = standardPreferences().path();
    if (status == PreferenceStatus::kDamaged) {
        throw CliError("the preference file " + path + " is damaged; move it away or fix it");
    }
    if (status != PreferenceStatus::kOk) throw CliError("cannot write the preference file " + path);
}

Dictionary storedPreferences() {
    auto all = standardPreferences().load();
    // A failed load is reported as a damaged file. requireStored throws, so the dereference below
    // is reached only with a value.
    if (!all) requireStored(PreferenceStatus::kDamaged);
    return std::move(*all);
}

template <class T>
std::vector<std::unique_ptr<T>> loadList(const char* key, const char* what) {
    const Dictionary all = storedPreferences();
    const Value* stored = all.find(key);
    // A missing key means nothing has been stored yet, which gives an empty list, not an error.
    if (!stored) return {};
    const Bytes* archive = stored->asData();
    // A value that is not data counts as unreadable, just like an archive that does not decode.
    auto list = archive ? unarchiveList<T>(*archive) : std::nullopt;
    if (!list) {
        throw CliError(std::string("the stored ") + what + " in " + standardPreferences().path() +
                       " cannot be read");
    }
    return std::move(*list);
}

template <class T>
void saveList(const char* key, const std::vector<std::unique_ptr<T>>& list) {
    std::vector<const Record*> records;
    // The records are only borrowed; the list keeps ownership of them while they are archived.
    for (const auto& item : list) records.push_back(item.get());
    auto archive = archiveRecordList(records);
    // The archive is built before anything is written, so a text that is not valid UTF-8 leaves
    // the stored list as it was.
    if (!archive) throw CliError("a text to be stored is not valid UTF-8; nothing was changed");
    requireStored(standardPreferences().setObject(key, Value(std::move(*archive))));
}

}  // namespace

void updateStore(const std::function<void()>& body) {
    requireStored(standardPreferences().update([&] {
        body();
        // The update is always told to go ahead; a body that fails does so by throwing out of it.
        return true;
    }));
}

std::vector<std::unique_ptr<QMProxy>> loadProfiles() {
    return loadList<QMProxy>("proxies", "profile list");
}

void saveProfiles(const std::vector<std::unique_ptr<QMProxy>>& profiles) {
    saveList("proxies", profiles);
}

std::map<std::string, std::string> loadProfileNames() {
    std::map<std::string, std::string> names;
    const Dictionary all = storedPreferences();
    const Value* stored = all.find("profile_names");
    const Dictionary* dictionary = stored ? stored->asDictionary() : nullptr;
    if (!dictionary) return names;
    for (const auto& entry : *dictionary) {
        // Entries whose value is not text are dropped.
        if (const std::string* name = entry.value.asText()) names[entry.key] = *name;
    }
    return names;
}

void saveProfileNames(const std::map<std::string, std::string>& names) {
    Dictionary dictionary;
    for (const auto& [id, name] : names) dictionary.set(id, Value(name));
    requireStored(standardPreferences().setObject("profile_names", Value(std::move(dictionary))));
}

void requireProfileName(const std::string& name, const std::map<std::string, std::string>& names,
                        const std::string& except) {
    requireText(name, "the profile name");
    // Bytes 0x00-0x1f and 0x7f are refused, while bytes from 0x80 up pass, so UTF-8 names are
    // allowed. The 64 limit is counted in bytes.
    const bool printable = std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (name.empty() || name.size() > 64 || !printable || name.front() == ' ' ||
        name.back() == ' ' || name.front() == '-') {
        throw CliError("the profile name '" + name +
                       "' is not valid (1 to 64 printable characters, no leading '-' or space)");
    }
    // An all-digit name would hide an index, because findProfile tries names before indexes.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
        throw CliError("the profile name '" + name + "' is a number, which names an index");
    }
    for (const auto& [id, other] : names) {
        // except is the id of the profile being named, so a profile keeping its own name is not a
        // clash.
        if (other == name && id != except) {
            throw CliError("another profile is named '" + name + "' already");
        }
    }
}

FoundProfile findProfile(const std::string& reference) {
    FoundProfile found;
    found.all = loadProfiles();
    if (found.all.empty())
        throw CliError("no profile is stored; add one with 'moletrail profile add'");
    if (reference.empty()) {
        // An empty reference means the activated profile, taken by its stored index.
        found.index = static_cast<std::size_t>(QMProxy::getActivatedServerIndex());
        return found;
    }
    // The order is exact id, then name, then index. An id that also looks like an index wins over
    // the index.
    for (std::size_t i = 0; i < found.all.size(); ++i) {
        if (fieldText(found.all[i]->proxy_id()) == reference) {
            found.index = i;
            return found;
        }
    }
    for (const auto& [id, name] : loadProfileNames()) {
        if (name != reference) continue;
        for (std::size_t i = 0; i < found.all.size(); ++i) {
            if (fieldText(found.all[i]->proxy_id()) == id) {
                found.index = i;
                return found;
            }
        }
    }
    // At most nine digits are accepted, so std::stoul cannot overflow. With three profiles, "2"
    // gives the third one.
    if (reference.find_first_not_of("0123456789") == std::string::npos && reference.size() < 10) {
        const std::size_t index = std::stoul(reference);
        if (index < found.all.size()) {
            found.index = index;
            return found;
        }
    }
    throw CliError("no profile '" + reference + "' (see 'moletrail profile list')");
}

std::vector<std::unique_ptr<QMSSHPrivateKey>> loadKeys() {
    return loadList<QMSSHPrivateKey>("identities", "key list");
}

void saveKeys(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys) {
    saveList("identities", keys);
}

std::size_t findKey(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys,
                    const std::string& keyId) {
    // The first key whose key_id matches is returned.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (fieldText(keys[i]->key_id()) == keyId) return i;
    }
    throw CliError("no imported key '" + keyId + "' (see 'moletrail key list')");
}

}  // namespace moletrail::cli
