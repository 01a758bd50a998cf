// What a person sets on a profile: its server, login, key, relay proxy and
// sharing, checked and put on the record in one place, for a new profile and
// for an edit alike. A value that would damage the store or reach ssh, the
// relay or a shell as something else is refused before anything changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "profiles/qm_proxy.h"

namespace moletrail {

// The key a profile is to use: its privatekey_path, and the key_id of an
// imported key ("" for a key file that is not imported).
struct ProfileKey {
    std::string path;
    std::string keyId;
};

// The fields to set; an absent one is left as it is.
struct ProfileChanges {
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> user;
    std::optional<std::string> auth;  // "password" or "key"
    std::optional<ProfileKey> key;    // implies auth "key"
    // "socks5", "socks4", "http", "socks" (the relay's default), or "none"
    // (no relay: the relay's other fields are cleared).
    std::optional<std::string> proxy;
    std::optional<std::string> proxyHost;
    std::optional<int> proxyPort;
    // "" removes the relay's login (and its password).
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    std::optional<bool> share;
};

// Why a change cannot be made: the field it concerns (the option's name
// without dashes: "host", "proxy-port" ...) and a sentence for the person.
struct FieldProblem {
    std::string field;
    std::string message;
};

// Puts `changes` on `profile` when they and the profile they make are valid;
// otherwise leaves `profile` as it was and says why. The whole is checked:
// key authentication has a key, a relay proxy has a host and a port, relay
// settings come with a relay, a relay password with a relay user.
std::optional<FieldProblem> applyProfileChanges(QMProxy& profile, const ProfileChanges& changes);

// The word for a stored relay type (proxy_command_type), as --proxy takes
// it; none for a number no relay type has.
std::optional<std::string> proxyTypeName(std::int64_t type);

// Whether ssh would be started the same way for both: every field but the
// recorded host key fingerprint, which only repeats what ssh checks.
bool connectsAlike(const QMProxy& a, const QMProxy& b);

}  // namespace moletrail
