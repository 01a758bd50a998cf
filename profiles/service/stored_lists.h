// The stored profile and key lists, and finding an entry in them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keys/qm_ssh_private_key.h"
#include "profiles/qm_proxy.h"
#include "profiles/service/profile_error.h"
#include "profiles/tunnel_options.h"

namespace moletrail {

// Runs `body` with the preference store locked, so that what it reads and
// what it saves form one change that no other process can cut into; its
// saves are written together when it returns. Throws when the store is
// damaged or cannot be written.
void updateStore(const std::function<void()>& body);

// The stored profiles; an empty list when none are stored. Throws when the
// preference file is damaged or the list cannot be read.
std::vector<std::unique_ptr<QMProxy>> loadProfiles();
void saveProfiles(const std::vector<std::unique_ptr<QMProxy>>& profiles);

// The profiles' names, by proxy_id ("profile_names", a dictionary of its
// own beside the profile list, so the records keep their fields).
std::map<std::string, std::string> loadProfileNames();
void saveProfileNames(const std::map<std::string, std::string>& names);
// What each profile's tunnel carries besides SOCKS, by proxy_id
// ("profile_tunnels"; see profiles/tunnel_options).
std::map<std::string, TunnelOptions> loadTunnelOptions();
void saveTunnelOptions(const std::map<std::string, TunnelOptions>& options);
// Throws unless `name` can name the profile `ownId` among `profiles` (see
// profileNameProblem).
void requireProfileName(const std::string& name,
                        const std::vector<std::unique_ptr<QMProxy>>& profiles,
                        const std::map<std::string, std::string>& names,
                        const std::string& ownId = "");

struct FoundProfile {
    std::vector<std::unique_ptr<QMProxy>> all;
    std::size_t index = 0;
    QMProxy& profile() { return *all[index]; }
};
// A profile named by its id, its name or its index in the list; the
// profile in use when `reference` is empty. Throws with a clear message when
// there is no such profile, or when the word names two (each is named).
FoundProfile findProfile(const std::string& reference);

// The stored key records ("identities"), in order; empty when none.
std::vector<std::unique_ptr<QMSSHPrivateKey>> loadKeys();
void saveKeys(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys);
std::size_t findKey(const std::vector<std::unique_ptr<QMSSHPrivateKey>>& keys,
                    const std::string& keyId);

}  // namespace moletrail
