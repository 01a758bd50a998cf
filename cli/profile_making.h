// The steps of making a profile that more than one command takes: `profile
// add`, `profile import-ssh-config` and `key import`.
#pragma once

#include <string>

#include "profiles/profile_fields.h"
#include "profiles/tunnel_options.h"

namespace moletrail::cli {

// Adds a profile made of `changes` (the user from $USER when none is given,
// password authentication when no key), named `name` ("" for none), with
// the tunnel options `tunnel`; gives its id. Throws with the reason when a
// field, the name or the tunnel options are refused.
std::string addProfile(ProfileChanges changes, const std::string& name,
                       const TunnelOptions& tunnel = {});

// The key a word names: a key file, or an imported key by its name or
// digest (key_id). A file imported already is that key: its copy serves the
// profile. Throws when the word names none.
ProfileKey keyNamed(const std::string& word);

// Imports the private key file (a copy and a record); gives the line that
// says so. Throws when it is imported already or is no private key.
std::string importKeyFile(const std::string& path);

}  // namespace moletrail::cli
