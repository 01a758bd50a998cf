// What the front end gives ssh: the profile's options, or a failure.
#pragma once

#include <string>
#include <vector>

#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// The profile's ssh options. Throws when a name is not valid or the key
// copy is missing.
std::vector<std::string> sshArguments(const QMProxy& profile);

}  // namespace moletrail::cli
