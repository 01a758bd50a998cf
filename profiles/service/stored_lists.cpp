/*
 * Reads and writes the profile list, the key list, the profile names and the tunnel options, all
 * held in the standard preference store, and finds a profile or a key by a word the user gives.
 * The two lists are each stored as one archived data value under their own key. The names and
 * tunnel options are dictionaries keyed by profile id. Every load reads the whole store afresh,
 * and every failure to read, unarchive or write becomes a ProfileError whose text is meant for the
 * user. findProfile returns the freshly loaded list together with the chosen index, so a caller
 * can change that entry and save the list back.
 */
#include "profiles/service/stored_lists.h"

#include "handover/text_encodings.h"
#include "platform/model/keyed_archive.h"
#include "platform/model/preference_store.h"
#include "platform/model/utf8.h"
#include "profiles/profile_names.h"
#include "profiles/service/profile_error.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail {

namespace {

// Throws with the user's words for a store that could not be read or
// written; nothing for kOk.
void requireStored(PreferenceStatus status) {
    // The path is fetched only to build the message text.
    const std::string& path = standardPreferences().path();
    // Damage is tested first, so that kDamaged gets its own message; every other status but kOk is
    // reported as a failed write.
    if (status == PreferenceStatus::kDamaged) {
        throw ProfileError("the preference file " + path + " is damaged; move it away or fix it");
    }
    if (status != PreferenceStatus::kOk)
        throw ProfileError("cannot write the preference file " + path);
}

Dictionary storedPreferences() {
    auto all = standardPreferences().load();
    // A load that yields nothing is treated as a damaged file. requireStored throws in that case,
    // so the dereference below is reached only when there is a value.
    if (!all) requireStored(PreferenceStatus::kDamaged);
    return std::move(*all);
}

template <class T>
std::vector<std::unique_ptr<T>> loadList(const char* key, const char* what) {
    const Dictionary all = storedPreferences();
    const Value* stored = all.find(key);
    // An absent key is not an error, so a store that has never held this list gives an empty list.
    if (!stored) return {};
    const Bytes* archive = stored->asData();
    // A stored value that is not data and data that does not unarchive both give nullopt, and so
    // both end in the same error.
    auto list = archive ? unarchiveList<T>(*archive) : std::nullopt;
    if (!list) {
        throw ProfileError(std::string("the stored ") + what + " in " +
                           standardPreferences().path() + " cannot be read");
    }
    return std::move(*list);
}

template <class T>
void saveList(const char* key, const std::vector<std::unique_ptr<T>>& list) {
    // The records are borrowed from `list`; archiveRecordList only reads them while `list` is
    // still alive.
    std::vector<const Record*> records;
    for (const auto& item : list) records.push_back(item.get());
    auto archive = archiveRecordList(records);
    // The archive is built before setObject is called, so a failure here throws without touching
    // the store.
    if (!archive) throw ProfileError("a text to be stored is not valid UTF-8; nothing was changed");
    requireStored(standardPreferences().setObject(key, Value(std::move(*archive))));
}

}  // namespace

void updateStore(const std::function<void()>& body) {
    // The callback always returns true, so the store's status alone decides whether requireStored
    // throws.
    requireStored(standardPreferences().update([&] {
        body();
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
    // A missing value, or one that is not a dictionary, gives no names rather than an error.
    if (!dictionary) return names;
    for (const auto& entry : *dictionary) {
        // Entries whose value is not text are skipped without notice.
        if (const std::string* name = entry.value.asText()) names[entry.key] = *name;
    }
    return names;
}

void saveProfileNames(const std::map<std::string, std::string>& names) {
    Dictionary dictionary;
    // The whole dictionary is replaced, so any id left out of `names` loses its stored name.
    for (const auto& [id, name] : names) dictionary.set(id, Value(name));
    requireStored(standardPreferences().setObject("profile_names", Value(std::move(dictionary))));
}

std::map<std::string, TunnelOptions> loadTunnelOptions() {
    const Dictionary all = storedPreferences();
    return tunnelOptionsByProfile(all.find(kTunnelOptionsKey));
}

void saveTunnelOptions(const std::map<std::string, TunnelOptions>& options) {
    requireStored(
        standardPreferences().setObject(kTunnelOptionsKey, tunnelOptionsDictionary(options)));
}

namespace {

std::vector<std::string> idsOf(const std::vector<std::unique_ptr<QMProxy>>& profiles) {
    std::vector<std::string> ids;
    // The ids keep the list's order, so ids[i] belongs to profiles[i], and match indexes can be
    // used on the list directly.
    for (const auto& profile : profiles) ids.push_back(fieldText(profile->proxy_id()));
    return ids;
}

}  // namespace

void requireProfileName(const std::string& name,
                        const std::vector<std::unique_ptr<QMProxy>>& profiles,
                        const std::map<std::string, std::string>& names, const std::string& ownId) {
    if (const auto problem = profileNameProblem(name, idsOf(profiles), names, ownId)) {
        throw ProfileError(*problem, "name");
    }
}

FoundProfile findProfile(const std::string& reference) {
    FoundProfile found;
    // The list is loaded here and owned by the result, so the index stays valid for as long as the
    // result is kept.
    found.all = loadProfiles();
    if (found.all.empty())
        throw ProfileError("no profile is stored; add one with 'moletrail profile add'");
    if (reference.empty()) {
        if (!QMProxy::hasActivatedServer()) {
            throw ProfileError(
                "no profile is in use; name one, or choose one with 'moletrail "
                "profile use'");
        }
        // The index of the profile in use is taken as the store reports it.
        found.index = static_cast<std::size_t>(QMProxy::getActivatedServerIndex());
        return found;
    }
    const auto matches = profilesNamedBy(reference, idsOf(found.all), loadProfileNames());
    if (matches.empty()) {
        throw ProfileError("no profile '" + visibleText(reference) +
                           "' (see 'moletrail profile list')");
    }
    if (matches.size() > 1) {
        // Only a hand-edited file gets here: names are checked where they
        // are given. Guessing could remove or use the wrong profile.
        const auto describe = [&](const ProfileMatch& match) {
            // Indexed by match.how, so this array's order must follow that enum's order. An
            // example message: "'2' is the name of profile 0 (...) and the index of profile 2
            // (...)".
            static const char* const kHow[] = {"the id", "the name", "the index"};
            return std::string(kHow[static_cast<int>(match.how)]) + " of profile " +
                   std::to_string(match.index) + " (" +
                   visibleText(fieldText(found.all[match.index]->proxy_id())) + ", " +
                   visibleText(tunnelDestination(*found.all[match.index])) + ")";
        };
        std::string meanings = describe(matches[0]);
        for (std::size_t i = 1; i < matches.size(); ++i) meanings += " and " + describe(matches[i]);
        throw ProfileError("'" + visibleText(reference) + "' is " + meanings +
                           "; name the profile by another word, or rename one with 'moletrail "
                           "profile rename'");
    }
    // Exactly one match remains at this point.
    found.index = matches.front().index;
    return found;
}

std::vector<std::unique_ptr<QMSSHPrivateKey>> loadKeys() {
    return loadList<QMSSHPrivateKey>("identities", "key list");
}

void saveKeys(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys) {
    saveList("identities", keys);
}

std::size_t findKey(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys,
                    const std::string& keyId) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The id must match exactly; with duplicate ids, the first record is returned.
        if (fieldText(keys[i]->key_id()) == keyId) return i;
    }
    throw ProfileError("no imported key '" + keyId + "' (see 'moletrail key list')");
}

}  // namespace moletrail
