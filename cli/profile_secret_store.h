// Storing a profile's secret from the front end: the one path that
// `password set` and `profile add --server-password-stdin` share.
#pragma once

#include <ostream>
#include <string>

#include "profiles/qm_proxy.h"

namespace moletrail::cli {

// Stores `secret` as `profile`'s (a password, or a key's passphrase), says
// where on `out`, and tells a running main application, which may wait for
// it. Throws with the reason when it is refused or cannot be stored.
void storeProfileSecret(const QMProxy& profile, std::string& secret, std::ostream& out);

}  // namespace moletrail::cli
