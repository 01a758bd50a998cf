// The key a profile is given: found by what the person typed, and put where
// ssh reads it for that profile.
#pragma once

#include <string>

#include "profiles/profile_fields.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

// The key a word names: a key file, or an imported key by its name or
// digest (key_id). A file imported already is that key: its copy serves the
// profile. Throws ProfileError (field "key") when the word names none.
ProfileKey keyNamed(const std::string& word);

// Puts the key copy that the profile's privatekey_path asks for in its
// place: another name of the imported key's copy (a copy where links cannot
// be made), or a private copy of a key file. Throws when it cannot.
void placeKeyCopy(const QMProxy& profile);

}  // namespace moletrail
