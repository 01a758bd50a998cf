/*
 * Reads the stored profiles and the one in use from QMProxy, and adds each profile's name from the
 * preference key "profile_names". It switches the profile in use by its id, inside a preference
 * update.
 */
#include "app/profile_choice.h"

#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "profiles/qm_proxy.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::app {

std::vector<StoredProfile> storedProfiles() {
    std::vector<StoredProfile> profiles;
    const auto stored = QMProxy::getProxyServers();
    if (!stored) return profiles;
    // The names are kept by id beside the list ("profile_names").
    const auto names = standardPreferences().objectForKey("profile_names");
    // A missing key, a value that is not a dictionary, or a name that is not text leaves the
    // entry's name empty.
    const Dictionary* byId = names ? names->asDictionary() : nullptr;
    for (const auto& profile : *stored) {
        StoredProfile entry{fieldText(profile->proxy_id()), "", tunnelDestination(*profile)};
        const Value* name = byId ? byId->find(entry.id) : nullptr;
        if (const std::string* text = name ? name->asText() : nullptr) entry.name = *text;
        profiles.push_back(std::move(entry));
    }
    return profiles;
}

std::string profileInUseId() {
    const auto profile = QMProxy::getActivatedServer();
    return profile ? fieldText(profile->proxy_id()) : "";
}

bool useProfile(const std::string& id, std::string& problem) {
    bool found = false;
    // The list is read again inside the update, so the index passed to setActivatedServer is the
    // id's position in the list as the update sees it. The lambda returns false when the list
    // cannot be read or no id matches.
    const PreferenceStatus status = standardPreferences().update([&] {
        const auto stored = QMProxy::getProxyServers();
        if (!stored) return false;
        for (std::size_t index = 0; index < stored->size(); ++index) {
            if (fieldText((*stored)[index]->proxy_id()) != id) continue;
            QMProxy::setActivatedServer(static_cast<std::int32_t>(index));
            found = true;
            return true;
        }
        return false;
    });
    if (status == PreferenceStatus::kDamaged) {
        problem = "the preference file " + standardPreferences().path() +
                  " is damaged; move it away or fix it";
    } else if (status != PreferenceStatus::kOk) {
        problem = "cannot write the preference file " + standardPreferences().path();
    } else if (!found) {
        problem = "no stored profile has the id " + id + " (removed meanwhile?)";
    }
    // An update that reports kOk but found no matching id still returns false, with the "removed
    // meanwhile" reason.
    return status == PreferenceStatus::kOk && found;
}

}  // namespace moletrail::app
