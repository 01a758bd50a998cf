// The stored profiles as the agent offers them to switch to, and the
// switch itself: the same change of the store as 'moletrail profile use'.
#pragma once

#include <string>
#include <vector>

namespace moletrail::app {

struct StoredProfile {
    std::string id;
    std::string name;         // "" when it has none
    std::string destination;  // "user@host:port"
};

// In list order; empty when none are stored or the store cannot be read.
std::vector<StoredProfile> storedProfiles();
// The id of the profile in use; "" when none is.
std::string profileInUseId();
// Makes the stored profile `id` the one in use. False, with the reason in
// people's words, when no stored profile has that id or the store could not
// be written.
bool useProfile(const std::string& id, std::string& problem);

}  // namespace moletrail::app
