// The servers' host keys as our connections record them: ssh keeps them in
// QMProxy::knownHostsFile(); the profile's `fingerprint` repeats the key's
// SHA-256 fingerprint for the user to see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profiles/qm_proxy.h"

namespace moletrail {

// The SHA-256 fingerprint ("SHA256:...") of the server's host key, from the
// debug log of an ssh run; none when the log names none.
std::optional<std::string> hostKeyFingerprintFromLog(std::string_view log);

// Removes the recorded host keys of the profile's server (HOST, or
// [HOST]:PORT for another port than 22) from the known-hosts file, so that
// the next connection records the server's present key. False when the key
// tool fails or the profile's host is not valid.
bool forgetHostKey(const QMProxy& profile);

}  // namespace moletrail
