// What the front end gives ssh: its options and its askpass program.
#pragma once

#include <string>
#include <vector>

#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// The profile's ssh options: the password or public-key list, then the
// ProxyCommand when it uses a relay. Throws when the key copy is missing.
std::vector<std::string> sshArguments(const QMProxy& profile);

// A program shipped beside this one (askpass-helper); MOLETRAIL_ASKPASS
// overrides the askpass program.
std::string askpassProgram();

}  // namespace moletrail::cli
