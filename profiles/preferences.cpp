// The profile entries of the preference store, and the migration of the two
// older settings layouts.
#include <array>
#include <string_view>

#include "platform/model/keyed_archive.h"
#include "profiles/qm_proxy.h"

namespace moletrail {

namespace {

// Used when the stored local_port is outside 1024–65535; the ssh-side port is then 7071.
constexpr std::int64_t kDefaultLocalPort = 7070;
// While this flag is set, no server counts as active, whatever activated_server holds.
constexpr std::string_view kNoActivatedServer = "no_activated_server";

// Maps one flat key of layout 1 to the QMProxy field it becomes.
struct LegacyKey {
    const char* key;
    const char* field;
    bool asString;  // read as string rather than as stored
};

// Layout 1: flat keys of a single server.
constexpr std::array<LegacyKey, 11> kLayout1{{
    {"remote_host", "ssh_host", false},
    {"remote_port", "ssh_port", false},
    {"login_name", "ssh_user", true},
    {"enable_compression", "enable_compression", false},
    {"proxy_command", "proxy_command", false},
    {"proxy_command_type", "proxy_command_type", false},
    {"proxy_command_host", "proxy_command_host", true},
    {"proxy_command_port", "proxy_command_port", false},
    {"proxy_command_auth", "proxy_command_auth", false},
    {"proxy_command_username", "proxy_command_username", true},
    {"proxy_command_password", "proxy_command_password", true},
}};

// Layout 2: one dictionary per server under "servers".
constexpr std::array<std::pair<const char*, const char*>, 14> kLayout2{{
    {"remote_host", "ssh_host"},
    {"remote_port", "ssh_port"},
    {"login_name", "ssh_user"},
    {"auth_method", "auth_method"},
    {"enable_compression", "enable_compression"},
    {"share_socks", "lan_share"},
    {"proxy_command", "proxy_command"},
    {"proxy_command_type", "proxy_command_type"},
    {"proxy_command_host", "proxy_command_host"},
    {"proxy_command_port", "proxy_command_port"},
    {"proxy_command_auth", "proxy_command_auth"},
    {"proxy_command_username", "proxy_command_username"},
    {"proxy_command_password", "proxy_command_password"},
    {"privatekey_path", "privatekey_path"},
}};

}  // namespace

// None when there is no "proxies" entry or the entry is not data.
std::optional<std::vector<std::unique_ptr<QMProxy>>> QMProxy::getProxyServers(
    const PreferenceStore& store) {
    const auto stored = store.objectForKey("proxies");
    if (!stored) return std::nullopt;
    const Bytes* archive = stored->asData();
    if (!archive) return std::nullopt;
    return unarchiveList<QMProxy>(*archive);
}

std::int64_t QMProxy::getActivatedServerIndex(const PreferenceStore& store) {
    const std::int64_t index = store.integerForKey("activated_server");
    const auto servers = getProxyServers(store);
    const auto count = static_cast<std::int64_t>(servers ? servers->size() : 0);
    // An index outside the list falls back to 0: a stored 5 with three servers gives 0, and with
    // no servers the result is always 0.
    return index < 0 || index >= count ? 0 : index;
}

std::unique_ptr<QMProxy> QMProxy::getActivatedServer(const PreferenceStore& store) {
    if (!hasActivatedServer(store)) return nullptr;
    auto servers = getProxyServers(store);
    if (!servers || servers->empty()) return nullptr;
    // getActivatedServerIndex reads the list from the store again, so its range is checked against
    // this copy before use.
    const std::int64_t index = getActivatedServerIndex(store);
    if (index >= static_cast<std::int64_t>(servers->size())) return nullptr;  // changed meanwhile
    // Moves the chosen entry out of the local list, which is then discarded.
    return std::move((*servers)[static_cast<std::size_t>(index)]);
}

void QMProxy::setActivatedServer(std::int32_t index, PreferenceStore& store) {
    store.setObject("activated_server", Value(static_cast<std::int64_t>(index)));
    // Clearing the flag makes hasActivatedServer true again. The index is not range-checked here;
    // getActivatedServerIndex falls back to 0 on reading.
    store.removeObject(kNoActivatedServer);
    store.synchronize();
}

void QMProxy::clearActivatedServer(PreferenceStore& store) {
    store.setObject(kNoActivatedServer, Value(true));
    store.synchronize();
}

bool QMProxy::hasActivatedServer(const PreferenceStore& store) {
    return !store.boolForKey(kNoActivatedServer);
}

std::int64_t QMProxy::getLocalPort(const PreferenceStore& store) {
    const std::int64_t port = store.integerForKey("local_port");
    // A stored 80 gives 7070; a stored 8000 is kept.
    return port >= 1024 && port <= 65535 ? port : kDefaultLocalPort;
}

std::int64_t QMProxy::getSSHLocalPort(const PreferenceStore& store) {
    // One above the local port: 7070 gives 7071.
    return getLocalPort(store) + 1;
}

bool QMProxy::isShareSOCKS(const PreferenceStore& store) {
    return store.boolForKey("share_socks");
}

void QMProxy::upgrade1(std::vector<std::unique_ptr<QMProxy>>& list, PreferenceStore& store) {
    // Layout 1 is migrated only when remote_host is present as a string.
    if (!store.stringForKey("remote_host")) return;
    auto proxy = std::make_unique<QMProxy>();
    for (const LegacyKey& legacy : kLayout1) {
        std::optional<Value> value;
        if (legacy.asString) {
            if (auto text = store.stringForKey(legacy.key)) value = Value(std::move(*text));
        } else {
            value = store.objectForKey(legacy.key);
        }
        // Each legacy value found is set under its new field name; missing keys leave that field
        // unset.
        if (value) proxy->setValue(std::move(value), legacy.field);
    }
    list.push_back(std::move(proxy));
    // All eleven flat keys are removed after copying, so a second call finds no remote_host and
    // does nothing.
    for (const LegacyKey& legacy : kLayout1) store.removeObject(legacy.key);
    store.synchronize();
}

void QMProxy::upgrade2(std::vector<std::unique_ptr<QMProxy>>& list, PreferenceStore& store) {
    const auto servers = store.arrayForKey("servers");
    if (!servers) return;
    // Each entry adds one profile, including an entry that is not a dictionary, which adds a
    // profile with no fields set.
    for (const Value& server : *servers) {
        auto proxy = std::make_unique<QMProxy>();
        if (const Dictionary* entries = server.asDictionary()) {
            // Keys are renamed as they are copied, for example share_socks becomes lan_share, and
            // keys outside the table are dropped.
            for (const auto& [key, field] : kLayout2) {
                if (const Value* value = entries->find(key)) proxy->setValue(*value, field);
            }
        }
        list.push_back(std::move(proxy));
    }
    // Removing "servers" after the copy makes the migration run only once.
    store.removeObject("servers");
    store.synchronize();
}

}  // namespace moletrail
