// Storing a profile's secret from the front end: the one path that
// `password set` and `profile add --server-password-stdin` share.
#pragma once

#include <ostream>
#include <string>

#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// Stores `secret` as `profile`'s (a password, or a key's passphrase), says
// where on `out`, lifts a refusal of that secret recorded for the tunnel of
// `tunnelProfileId` (the profile itself, or the one whose jump host or server
// `profile` stands for), and tells a running main application, which may
// wait for it. Throws with the reason when it is refused or cannot be stored.
void storeProfileSecret(const QMProxy& profile, std::string& secret, std::ostream& out,
                        const std::string& tunnelProfileId);

}  // namespace moletrail::cli
