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

// Whether ssh recorded the server's host key in the run whose debug log
// this is (a first contact): its own "Permanently added" line during the key
// exchange, between the host key line and its first NEWKEYS, where no text
// of the server can stand.
bool hostKeyAddedInLog(std::string_view log);

// Whether ssh's known-hosts file keeps the two profiles' host keys under
// one name: the same host (ssh compares names without case) and port. The
// user and the relay in front do not change which server ssh expects.
bool sameKnownHost(const QMProxy& a, const QMProxy& b);

// Removes the recorded host keys of the profile's server (HOST, or
// [HOST]:PORT for another port than 22) from the known-hosts file, so that
// the next connection records the server's present key. False when the key
// tool fails or the profile's host is not valid.
bool forgetHostKey(const QMProxy& profile);

}  // namespace moletrail
