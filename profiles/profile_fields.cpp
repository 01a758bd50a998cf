/*
 * Checks a set of profile changes and puts them on a profile only when each value and the profile
 * they would make are both valid. applyProfileChanges first runs valueProblem on the raw changes.
 * It then applies them with setChanges to a copy rebuilt from the profile's dictionary and checks
 * that copy with wholeProblem. Only after both checks pass does it apply the same changes to the
 * real profile, so a refused change leaves it as it was. proxyTypeName and connectsAlike only read
 * profiles.
 */
#include "profiles/profile_fields.h"

#include "handover/text_encodings.h"
#include "platform/model/utf8.h"
#include "profiles/ssh_names.h"

namespace moletrail {

namespace {

// The auth_method value for a key; setChanges writes 0 for password, and wholeProblem compares the
// changed profile against this value.
constexpr std::int64_t kKeyAuthentication = 1;

std::optional<FieldProblem> textProblem(const std::string& field, const std::string& value,
                                        const std::string& what) {
    if (isValidUtf8(value)) return std::nullopt;
    return FieldProblem{field, what + " is not valid UTF-8 text; nothing was changed"};
}

std::optional<FieldProblem> hostProblem(const std::string& field, const std::string& value,
                                        const std::string& what) {
    // UTF-8 is checked first, so the host-name test and visibleText only see valid text.
    if (auto problem = textProblem(field, value, what)) return problem;
    if (isValidHostName(value)) return std::nullopt;
    return FieldProblem{field, what + " '" + visibleText(value) +
                                   "' is not a host name or an IPv4 or IPv6 address"};
}

std::optional<FieldProblem> portProblem(const std::string& field, int port,
                                        const std::string& what) {
    // Zero, negatives and anything above 65535 are refused; e.g. port 70000 gives "the SSH port
    // 70000 is not from 1 to 65535".
    if (port >= 1 && port <= 65535) return std::nullopt;
    return FieldProblem{field, what + " " + std::to_string(port) + " is not from 1 to 65535"};
}

// The relay's types by the number the profile stores (proxy_command_type).
constexpr const char* kProxyTypes[] = {"socks5", "socks4", "http", "socks"};

// The index into kProxyTypes is the stored proxy_command_type: "http" gives 2 and "socks" gives 3.
// Any other word, "none" included, gives nothing.
std::optional<int> proxyType(const std::string& word) {
    for (int type = 0; type < 4; ++type) {
        if (word == kProxyTypes[type]) return type;
    }
    return std::nullopt;
}

// Each given value on its own.
std::optional<FieldProblem> valueProblem(const ProfileChanges& c) {
    // Fields are checked in a fixed order and the first problem is returned, so the person sees
    // one field's problem at a time.
    if (c.host) {
        if (auto problem = hostProblem("host", *c.host, "the server")) return problem;
    }
    if (c.port) {
        if (auto problem = portProblem("port", *c.port, "the SSH port")) return problem;
    }
    if (c.user) {
        if (auto problem = textProblem("user", *c.user, "the user name")) return problem;
        // An empty user name gets its own message before the general user-name rule is applied.
        if (c.user->empty()) return FieldProblem{"user", "the user name is empty"};
        if (!isValidUserName(*c.user)) {
            return FieldProblem{"user", "the user name '" + visibleText(*c.user) +
                                            "' is not valid (" + kUserNameRule + ")"};
        }
    }
    if (c.auth && *c.auth != "password" && *c.auth != "key") {
        return FieldProblem{"auth", "the authentication '" + visibleText(*c.auth) +
                                        "' is neither password nor key"};
    }
    if (c.key) {
        if (auto problem = textProblem("key", c.key->path, "the key file's path")) return problem;
        // Only an auth of "password" in these same changes conflicts with a key; the comparison is
        // false when auth is absent.
        if (c.auth == "password") {
            return FieldProblem{"key", "a key goes with key authentication, not password"};
        }
    }
    // "none" is accepted but has no stored type; setChanges clears the relay for it instead.
    if (c.proxy && *c.proxy != "none" && !proxyType(*c.proxy)) {
        return FieldProblem{"proxy", "the relay proxy type '" + visibleText(*c.proxy) +
                                         "' is not socks5, socks4, http, socks or none"};
    }
    if (c.proxyHost) {
        if (auto problem = hostProblem("proxy-host", *c.proxyHost, "the proxy host")) {
            return problem;
        }
    }
    if (c.proxyPort) {
        if (auto problem = portProblem("proxy-port", *c.proxyPort, "the proxy port")) {
            return problem;
        }
    }
    if (c.proxyUser) {
        if (auto problem = textProblem("proxy-user", *c.proxyUser, "the proxy user name")) {
            return problem;
        }
    }
    if (c.proxyPassword) {
        if (auto problem = textProblem("proxy-password", *c.proxyPassword, "the proxy password")) {
            return problem;
        }
    }
    return std::nullopt;
}

void setChanges(QMProxy& p, const ProfileChanges& c) {
    // Each present field is written; absent ones are left as they are.
    if (c.host) p.setSsh_host(*c.host);
    if (c.port) p.setSsh_port(*c.port);
    if (c.user) p.setSsh_user(*c.user);
    // A key takes precedence over auth: with a key only this branch runs, and a key together with
    // auth "password" was already refused by valueProblem.
    if (c.key) {
        p.setAuth_method(kKeyAuthentication);
        p.setPrivatekey_path(c.key->path);
        // An empty keyId stores no private_key, so a key file that was not imported names no key
        // record.
        p.setPrivate_key(c.key->keyId.empty() ? std::nullopt : std::optional<Value>(c.key->keyId));
    } else if (c.auth == "key") {
        p.setAuth_method(kKeyAuthentication);
    } else if (c.auth == "password") {
        // A password profile keeps no key: what used a key's passphrase
        // would otherwise still look used by it.
        p.setAuth_method(0);
        p.setPrivatekey_path(std::nullopt);
        p.setPrivate_key(std::nullopt);
    }
    // "none" leaves all seven relay fields absent. A relay host, port or user given in the same
    // changes is written back below, and wholeProblem then checks it against the cleared relay
    // flag.
    if (c.proxy == "none") {
        for (const char* field :
             {"proxy_command", "proxy_command_type", "proxy_command_host", "proxy_command_port",
              "proxy_command_auth", "proxy_command_username", "proxy_command_password"}) {
            p.setValue(std::nullopt, field);
        }
    } else if (c.proxy) {
        p.setProxy_command(1);
        // proxyType has a value here, since valueProblem refused every other word before
        // setChanges runs.
        p.setProxy_command_type(*proxyType(*c.proxy));
    }
    if (c.proxyHost) p.setProxy_command_host(*c.proxyHost);
    if (c.proxyPort) p.setProxy_command_port(*c.proxyPort);
    // An empty proxy user removes the whole relay login, password included. An empty user given
    // with a password clears the login, then writes the password back below, which wholeProblem
    // refuses for lack of a relay user.
    if (c.proxyUser && c.proxyUser->empty()) {
        p.setProxy_command_auth(std::nullopt);
        p.setProxy_command_username(std::nullopt);
        p.setProxy_command_password(std::nullopt);
    } else if (c.proxyUser) {
        p.setProxy_command_auth(1);
        p.setProxy_command_username(*c.proxyUser);
    }
    if (c.proxyPassword) p.setProxy_command_password(*c.proxyPassword);
    // Sharing off is stored as an absent field, not as 0.
    if (c.share) p.setLan_share(*c.share ? std::optional<Value>(1) : std::nullopt);
}

// The profile the changes made, as a whole.
std::optional<FieldProblem> wholeProblem(const QMProxy& p, const ProfileChanges& c) {
    // The changed profile is checked, so earlier fields count: key authentication kept from before
    // with no key path still fails.
    if (integerValue(p.auth_method()) == kKeyAuthentication &&
        fieldText(p.privatekey_path()).empty()) {
        return FieldProblem{"key", "key authentication needs a key"};
    }
    const bool relay = boolValue(p.proxy_command());
    if (relay && (fieldText(p.proxy_command_host()).empty() || !p.proxy_command_port())) {
        // Names proxy-port when these changes gave a proxy host, proxy-host otherwise.
        return FieldProblem{c.proxyHost ? "proxy-port" : "proxy-host",
                            "a relay proxy needs its host and port"};
    }
    // Only relay fields given in these changes are refused without a relay; relay fields already
    // stored on a profile without proxy_command pass.
    if (!relay && (c.proxyHost || c.proxyPort || c.proxyUser || c.proxyPassword)) {
        return FieldProblem{"proxy",
                            "the relay proxy's host, port, user and password need a relay "
                            "proxy type (socks5, socks4, http or socks)"};
    }
    // The user name is read from the changed profile, so a relay user stored earlier satisfies
    // this check.
    if (c.proxyPassword && fieldText(p.proxy_command_username()).empty()) {
        return FieldProblem{"proxy-password", "a relay proxy password needs a relay user"};
    }
    return std::nullopt;
}

}  // namespace

std::optional<FieldProblem> applyProfileChanges(QMProxy& profile, const ProfileChanges& changes) {
    if (auto problem = valueProblem(changes)) return problem;
    // The dictionary round trip gives a separate profile to try the changes on. A proxy_id entry
    // in the dictionary replaces the new identifier, so the copy keeps the profile's id.
    auto changed = QMProxy::initWithDictionary(profile.dictionaryValue());
    setChanges(*changed, changes);
    if (auto problem = wholeProblem(*changed, changes)) return problem;
    // The same changes a second time, now on the real profile, reached only when both checks
    // passed.
    setChanges(profile, changes);
    return std::nullopt;
}

std::optional<std::string> proxyTypeName(std::int64_t type) {
    // The range matches the four entries of kProxyTypes; e.g. 5 or -1 gives none.
    if (type < 0 || type >= 4) return std::nullopt;
    return kProxyTypes[type];
}

bool connectsAlike(const QMProxy& a, const QMProxy& b) {
    // Copies are made so that removing the fingerprint leaves a and b unchanged.
    auto first = QMProxy::initWithDictionary(a.dictionaryValue());
    auto second = QMProxy::initWithDictionary(b.dictionaryValue());
    first->setFingerprint(std::nullopt);
    second->setFingerprint(std::nullopt);
    // Both fingerprints are removed first, so two profiles that differ only in that field count as
    // alike.
    return first->isEqual(*second);
}

}  // namespace moletrail
