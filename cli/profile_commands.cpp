// moletrail profile list|add|remove|rename|forget-host-key|use (edit: profile_edit.cpp);
// the changes are the profile service's.
#include <iostream>

#include "app/json_text.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/input_checks.h"
#include "cli/json.h"
#include "cli/profile_edit.h"
#include "cli/profile_import.h"
#include "cli/profile_options.h"
#include "cli/secret_input.h"
#include "cli/service_calls.h"
#include "handover/text_encodings.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/model/utf8.h"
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
    const auto entries = profileService().list();
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ProfileEntry& entry = entries[i];
            auto object = toJson(*entry.profile);
            if (!showSecrets) {
                for (const char* field : kSecretFields) object.erase(field);
            }
            object["name"] =
                entry.name.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(entry.name);
            object["index"] = i;
            object["active"] = entry.inUse;
            object["tunnel"] = tunnelJson(entry.tunnel);
            array.push_back(std::move(object));
        }
        std::cout << app::jsonText(array, 2) << '\n';
        return;
    }
    if (entries.empty()) {
        std::cerr << "no profiles; add one with 'moletrail profile add --host HOST'\n";
        return;
    }
    // Stored text is shown with its control and formatting characters
    // escaped: a hand-edited file must not drive the terminal or hide text.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QMProxy& p = *entries[i].profile;
        const std::string& name = entries[i].name;
        const std::string auth = integerValue(p.auth_method()) == 1
                                     ? "key " + fieldText(p.privatekey_path())
                                     : std::string("password");
        std::cout << (entries[i].inUse ? "* " : "  ") << i << "  "
                  << visibleText(fieldText(p.proxy_id())) << "  "
                  << (name.empty() ? "" : "[" + visibleText(name) + "]  ")
                  << visibleText(tunnelDestination(p)) << "  " << visibleText(auth)
                  << proxyDescription(p) << tunnelDescription(entries[i].tunnel) << '\n';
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
    const ProfileOutcome outcome =
        profileService().add(std::move(changes), o.name, o.tunnelChanges({}), serverPassword);
    std::cout << outcome.id << '\n' << std::flush;
    report(outcome, std::cerr);
}

}  // namespace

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
    removeCommand->callback(
        [] { report(profileService().remove(reference, keepSecrets, nextReference)); });

    static std::string renameReference;
    static std::string newName;
    auto* renameCommand =
        profile->add_subcommand("rename", "Name a profile (or rename it); \"\" removes the name");
    renameCommand->add_option("profile", renameReference, "name, id or index")->required();
    renameCommand->add_option("name", newName, "The new name")->required();
    renameCommand->callback([] { report(profileService().rename(renameReference, newName)); });

    static std::string forgetReference;
    auto* forgetCommand = profile->add_subcommand(
        "forget-host-key",
        "Accept a server's new host key: forget the recorded one, so the next connection "
        "records the key the server has now");
    forgetCommand->add_option("profile", forgetReference,
                              "name, id or index (default: the profile in use)");
    forgetCommand->callback([] { report(profileService().forgetHostKey(forgetReference)); });

    static std::string useReference;
    auto* useCommand = profile->add_subcommand("use", "Make a profile the one in use");
    useCommand->add_option("profile", useReference, "name, id or index")->required();
    useCommand->callback([] { report(profileService().use(useReference)); });
}

}  // namespace moletrail::cli
