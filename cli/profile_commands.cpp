// moletrail profile list|add|remove|rename|forget-host-key|use (edit: profile_edit.cpp)
#include <filesystem>
#include <iostream>

#include "app/json_text.h"
#include "cli/agent_control.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/input_checks.h"
#include "cli/json.h"
#include "cli/profile_edit.h"
#include "cli/profile_import.h"
#include "cli/profile_making.h"
#include "cli/profile_options.h"
#include "cli/profile_secret_store.h"
#include "cli/secret_input.h"
#include "cli/stored_lists.h"
#include "credentials/profile_secret.h"
#include "handover/text_encodings.h"
#include "keys/qm_ssh_private_key.h"
#include "platform/model/utf8.h"
#include "platform/model/uuid.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "profiles/host_keys.h"
#include "profiles/jump_host.h"
#include "profiles/ssh_tunnel.h"

namespace moletrail::cli {

namespace {

std::string proxyDescription(const QMProxy& p) {
    if (!boolValue(p.proxy_command())) return "";
    static const char* kinds[] = {"socks5", "socks4", "http"};
    const auto type = integerValue(p.proxy_command_type());
    return std::string(" via ") + (type >= 0 && type <= 2 ? kinds[type] : "socks") + "://" +
           visibleText(fieldText(p.proxy_command_host())) + ":" +
           visibleText(fieldText(p.proxy_command_port()));
}

// What the profile's tunnel carries besides the defaults, for its line.
std::string tunnelDescription(const TunnelOptions& t) {
    std::string text;
    if (!t.jump.empty()) text += " via jump " + visibleText(t.jump);
    if (t.localPort) text += "  port " + std::to_string(*t.localPort);
    if (!t.socks) text += "  no SOCKS";
    for (const auto& forward : t.localForwards) text += "  -L " + visibleText(forward);
    for (const auto& forward : t.remoteForwards) text += "  -R " + visibleText(forward);
    return text;
}

nlohmann::ordered_json tunnelJson(const TunnelOptions& t) {
    nlohmann::ordered_json object;
    object["local_port"] = t.localPort ? nlohmann::ordered_json(*t.localPort) : nullptr;
    object["socks"] = t.socks;
    object["local_forwards"] = t.localForwards;
    object["remote_forwards"] = t.remoteForwards;
    object["jump"] = t.jump.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t.jump);
    return object;
}

// Fields that hold a secret: left out of listings unless asked for.
constexpr const char* kSecretFields[] = {"proxy_command_password"};

void list(bool json, bool showSecrets) {
    const auto profiles = loadProfiles();
    const auto names = loadProfileNames();
    const auto tunnels = loadTunnelOptions();
    const auto tunnelOf = [&](const QMProxy& p) {
        const auto found = tunnels.find(fieldText(p.proxy_id()));
        return found == tunnels.end() ? TunnelOptions{} : found->second;
    };
    const auto nameOf = [&](const QMProxy& p) {
        const auto found = names.find(fieldText(p.proxy_id()));
        return found == names.end() ? std::string() : found->second;
    };
    // Past the end when none is in use.
    const std::size_t active = QMProxy::hasActivatedServer()
                                   ? static_cast<std::size_t>(QMProxy::getActivatedServerIndex())
                                   : profiles.size();
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            auto object = toJson(*profiles[i]);
            if (!showSecrets) {
                for (const char* field : kSecretFields) object.erase(field);
            }
            const std::string name = nameOf(*profiles[i]);
            object["name"] = name.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(name);
            object["index"] = i;
            object["active"] = i == active;
            object["tunnel"] = tunnelJson(tunnelOf(*profiles[i]));
            array.push_back(std::move(object));
        }
        std::cout << app::jsonText(array, 2) << '\n';
        return;
    }
    if (profiles.empty()) {
        std::cerr << "no profiles; add one with 'moletrail profile add --host HOST'\n";
        return;
    }
    // Stored text is shown with its control and formatting characters
    // escaped: a hand-edited file must not drive the terminal or hide text.
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const QMProxy& p = *profiles[i];
        const std::string name = nameOf(p);
        const std::string auth = integerValue(p.auth_method()) == 1
                                     ? "key " + fieldText(p.privatekey_path())
                                     : std::string("password");
        std::cout << (i == active ? "* " : "  ") << i << "  "
                  << visibleText(fieldText(p.proxy_id())) << "  "
                  << (name.empty() ? "" : "[" + visibleText(name) + "]  ")
                  << visibleText(tunnelDestination(p)) << "  " << visibleText(auth)
                  << proxyDescription(p) << tunnelDescription(tunnelOf(p)) << '\n';
    }
}

// A key profile's server password is read before the profile is added, so
// that a refused one adds nothing; its word goes to standard error, leaving
// the id alone on standard output.
void add(const ProfileOptions& o) {
    ProfileChanges changes = o.changes();
    changes.port = o.port;
    std::string serverPassword;
    const WipeOnExit wipePassword(serverPassword);
    if (o.serverPasswordStdin) {
        if (!changes.key) {
            throw CliError(
                "--server-password-stdin is for a key profile (--key); a password profile's "
                "password is stored with 'moletrail password set'");
        }
        serverPassword = readSecret("Server password: ");
        requireText(serverPassword, "the password");
        if (serverPassword.empty()) throw CliError("an empty password is not stored");
    }
    const std::string id = addProfile(std::move(changes), o.name, o.tunnelChanges({}));
    std::cout << id << '\n' << std::flush;
    if (!o.serverPasswordStdin) return;
    FoundProfile found = findProfile(id);
    const auto server = serverPasswordProfileOf(found.profile());
    try {
        if (!server) throw CliError("the profile has no server or user");
        storeProfileSecret(*server, serverPassword, std::cerr, id);
    } catch (const CliError& e) {
        throw CliError("the profile " + id + " is added, but its server's password is not: " +
                       e.what() + " (store it with 'moletrail password set --server')");
    }
}

bool sameServer(const QMProxy& a, const QMProxy& b) {
    return fieldText(a.ssh_host()) == fieldText(b.ssh_host()) &&
           fieldText(a.ssh_user()) == fieldText(b.ssh_user()) &&
           integerValue(a.ssh_port()) == integerValue(b.ssh_port());
}

// Deletes what a removed profile alone used: its server password (and its
// jump host's), or its key's passphrase and imported copy. What another
// profile or its jump host (`remaining`) still uses stays. Returns what was
// deleted, for the user; `failure` says what could not be.
std::string forgetSecretsOf(const QMProxy& removed, const QMProxy* removedJump,
                            const std::vector<const QMProxy*>& remaining, std::string& failure) {
    std::string deleted;
    const bool key = integerValue(removed.auth_method()) == 1;
    const auto forgetSecret = [&](const char* what, const QMProxy& owner) {
        const SecretChange change = deleteSecretOf(owner, defaultKeychain());
        if (change) {
            deleted += std::string(" its ") + what + ",";
        } else if (change.status != KeychainStatus::kItemNotFound) {
            failure = "the profile is removed, but its " + std::string(what) +
                      " could not be deleted from " + change.place + ": " + change.problem;
        }
    };
    if (key) {
        const auto usesKey = [&](const auto& other) {
            return fieldText(other->privatekey_path()) == fieldText(removed.privatekey_path());
        };
        if (removed.privatekey_path() &&
            std::none_of(remaining.begin(), remaining.end(), usesKey)) {
            forgetSecret("passphrase", removed);
            if (!removeFile(removed.importedPrivateKeyPath())) {
                deleted += " its key copy,";
            }
        }
    } else {
        const auto unused = [&](const QMProxy& server) {
            return std::none_of(remaining.begin(), remaining.end(), [&](const QMProxy* other) {
                return integerValue(other->auth_method()) != 1 && sameServer(*other, server);
            });
        };
        if (unused(removed)) forgetSecret("password", removed);
        if (removedJump && !sameServer(*removedJump, removed) && unused(*removedJump)) {
            forgetSecret("jump host's password", *removedJump);
        }
    }
    if (!deleted.empty()) deleted.pop_back();
    return deleted;
}

// A secret that could not be deleted fails the command, once the removal's
// other effects are done and reported.
void reportFailure(const std::string& failure) {
    if (!failure.empty()) throw CliError(failure);
}

}  // namespace

std::string addProfile(ProfileChanges changes, const std::string& name,
                       const TunnelOptions& tunnel) {
    // Without --user and $USER the profile names no user, and ssh logs in
    // as the local one.
    const char* user = std::getenv("USER");
    if (!changes.user && user && *user) changes.user = user;
    if (!changes.key && !changes.auth) changes.auth = "password";
    auto profile = std::make_unique<QMProxy>();
    if (const auto problem = applyProfileChanges(*profile, changes)) {
        throw CliError(problem->message);
    }
    if (!name.empty()) requireProfileName(name, loadProfiles(), loadProfileNames());
    if (const auto problem = storedTunnelProblem(*profile, tunnel)) throw CliError(*problem);
    if (changes.key) placeKeyCopy(*profile);
    const std::string id = fieldText(profile->proxy_id());
    updateStore([&] {
        // The global settings the check read may have changed meanwhile.
        if (const auto problem = storedTunnelProblem(*profile, tunnel)) throw CliError(*problem);
        auto profiles = loadProfiles();
        profiles.push_back(std::move(profile));
        if (!name.empty()) {
            auto names = loadProfileNames();
            requireProfileName(name, profiles, names, id);  // again, inside the lock
            names[id] = name;
            saveProfileNames(names);
        }
        if (!tunnel.empty()) {
            auto tunnels = loadTunnelOptions();
            tunnels[id] = tunnel;
            saveTunnelOptions(tunnels);
        }
        saveProfiles(profiles);
    });
    return id;
}

void addProfileCommands(CLI::App& app) {
    auto* profile = app.add_subcommand("profile", "Manage connection profiles");
    profile->require_subcommand(1);

    auto* listCommand = profile->add_subcommand("list", "List the stored profiles (* = in use)");
    static bool json = false;
    static bool showSecrets = false;
    listCommand->add_flag("--json", json,
                          "Print the profiles' dictionary forms as JSON, each with its index and "
                          "whether it is the one in use");
    listCommand->add_flag("--show-secrets", showSecrets,
                          "Include the proxy password (left out by default)");
    listCommand->callback([] { list(json, showSecrets); });

    static ProfileOptions o;
    auto* addCommand = profile->add_subcommand("add", "Add a profile; prints its id");
    o.addTo(*addCommand, false);
    addCommand->callback([] { add(o); });

    addProfileEditCommand(*profile);
    addProfileImportCommand(*profile);

    static std::string reference;
    static bool keepSecrets = false;
    static std::string nextReference;
    auto* removeCommand = profile->add_subcommand(
        "remove",
        "Remove a profile, with its stored password or passphrase and key copy unless another "
        "profile uses them");
    removeCommand->add_option("profile", reference, "name, id or index")->required();
    removeCommand->add_flag("--keep-secrets", keepSecrets,
                            "Leave the stored secret and the key copy where they are");
    removeCommand->add_option("--use", nextReference,
                              "Make this profile (name, id or index) the one in use afterwards; "
                              "without it, removing the profile in use leaves none in use");
    removeCommand->callback([] {
        std::string id;
        std::unique_ptr<QMProxy> removed;
        std::vector<std::unique_ptr<QMProxy>> remaining;
        TunnelOptions removedTunnel;
        std::map<std::string, TunnelOptions> remainingTunnels;
        bool inUseChanged = false;
        std::string next;
        updateStore([&] {
            FoundProfile found = findProfile(reference);
            id = fieldText(found.profile().proxy_id());
            std::optional<std::size_t> nextIndex;
            if (!nextReference.empty()) {
                nextIndex = findProfile(nextReference).index;
                if (*nextIndex == found.index) {
                    throw CliError("--use names the profile being removed");
                }
            }
            const bool hadInUse = QMProxy::hasActivatedServer();
            const auto active = QMProxy::getActivatedServerIndex();
            removed = std::move(found.all[found.index]);
            found.all.erase(found.all.begin() + static_cast<std::ptrdiff_t>(found.index));
            saveProfiles(found.all);
            // Positions after the removed profile move up by one.
            const auto after = [&](std::size_t index) {
                return static_cast<std::int32_t>(index > found.index ? index - 1 : index);
            };
            if (nextIndex) {
                QMProxy::setActivatedServer(after(*nextIndex));
                next = tunnelDestination(*found.all[static_cast<std::size_t>(after(*nextIndex))]);
                inUseChanged = true;
            } else if (found.all.empty()) {
                // The next profile added is in use, as on a first start.
                QMProxy::setActivatedServer(0);
                inUseChanged = hadInUse;
            } else if (hadInUse && static_cast<std::int64_t>(found.index) == active) {
                // Never another server unasked: the next profile would
                // slide into the removed one's place.
                QMProxy::clearActivatedServer();
                inUseChanged = true;
            } else if (hadInUse && static_cast<std::int64_t>(found.index) < active) {
                QMProxy::setActivatedServer(static_cast<std::int32_t>(active - 1));
            }
            remaining = std::move(found.all);
            auto names = loadProfileNames();
            if (names.erase(id)) saveProfileNames(names);
            remainingTunnels = loadTunnelOptions();
            removedTunnel = remainingTunnels[id];
            if (remainingTunnels.erase(id)) saveTunnelOptions(remainingTunnels);
        });
        // The secrets still in use: the other profiles' and their jump hosts'.
        std::vector<std::unique_ptr<QMProxy>> jumps;
        std::vector<const QMProxy*> users;
        for (const auto& other : remaining) {
            users.push_back(other.get());
            const auto tunnel = remainingTunnels.find(fieldText(other->proxy_id()));
            if (tunnel == remainingTunnels.end()) continue;
            if (auto jump = jumpProfileOf(*other, tunnel->second)) {
                users.push_back(jump.get());
                jumps.push_back(std::move(jump));
            }
        }
        const auto removedJump = jumpProfileOf(*removed, removedTunnel);
        std::string failure;
        const std::string deleted =
            keepSecrets ? "" : forgetSecretsOf(*removed, removedJump.get(), users, failure);
        std::cout << "removed " << id << (deleted.empty() ? "" : " and" + deleted) << '\n';
        if (inUseChanged && next.empty()) {
            std::cout << "no profile is in use now; choose one with 'moletrail profile use'\n";
        } else if (inUseChanged) {
            std::cout << "using " << next << '\n';
        }
        // A running main application ends the removed profile's tunnel.
        tellAgent("use");
        reportFailure(failure);
    });

    static std::string renameReference;
    static std::string newName;
    auto* renameCommand =
        profile->add_subcommand("rename", "Name a profile (or rename it); \"\" removes the name");
    renameCommand->add_option("profile", renameReference, "name, id or index")->required();
    renameCommand->add_option("name", newName, "The new name")->required();
    renameCommand->callback([] {
        std::string target;
        updateStore([&] {
            FoundProfile found = findProfile(renameReference);
            const std::string id = fieldText(found.profile().proxy_id());
            auto names = loadProfileNames();
            if (newName.empty()) {
                names.erase(id);
            } else {
                requireProfileName(newName, found.all, names, id);
                names[id] = newName;
            }
            saveProfileNames(names);
            target = tunnelDestination(found.profile());
        });
        std::cout << (newName.empty() ? "unnamed " : "named '" + newName + "': ") << target << '\n';
    });

    static std::string forgetReference;
    auto* forgetCommand = profile->add_subcommand(
        "forget-host-key",
        "Accept a server's new host key: forget the recorded one, so the next connection "
        "records the key the server has now");
    forgetCommand->add_option("profile", forgetReference,
                              "name, id or index (default: the profile in use)");
    forgetCommand->callback([] {
        std::string target;
        std::string old;
        updateStore([&] {
            FoundProfile found = findProfile(forgetReference);
            if (!forgetHostKey(found.profile())) {
                throw CliError("cannot remove the host key from " + QMProxy::knownHostsFile());
            }
            old = fieldText(found.profile().fingerprint());
            found.profile().setFingerprint(std::nullopt);
            saveProfiles(found.all);
            target = tunnelDestination(found.profile());
        });
        std::cout << "forgot the host key of " << visibleText(target)
                  << (old.empty() ? " (none was recorded in the profile)"
                                  : " (it was " + visibleText(old) + ")")
                  << "; the next connection records the server's present key and shows it\n";
    });

    static std::string useReference;
    auto* useCommand = profile->add_subcommand("use", "Make a profile the one in use");
    useCommand->add_option("profile", useReference, "name, id or index")->required();
    useCommand->callback([] {
        std::string target;
        updateStore([&] {
            FoundProfile found = findProfile(useReference);
            QMProxy::setActivatedServer(static_cast<std::int32_t>(found.index));
            target = tunnelDestination(found.profile());
        });
        std::cout << "using " << target << '\n';
        // A running main application switches to it.
        tellAgent("use");
    });
}

}  // namespace moletrail::cli
