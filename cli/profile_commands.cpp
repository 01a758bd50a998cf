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
    constexpr const char* kinds[] = {"socks5", "socks4", "http"};
    const auto type = integerValue(p.proxy_command_type());
    return std::string(" via ") + (type >= 0 && type <= 2 ? kinds[type] : "socks") + "://" +
           visibleText(fieldText(p.proxy_command_host())) + ":" +
           visibleText(fieldText(p.proxy_command_port()));
}

// What the profile's tunnel carries besides the defaults, for its line.
std::string tunnelDescription(const TunnelOptions& t) {
    // Each part carries its own leading separator, so a tunnel left at its defaults adds nothing
    // to the line.
    std::string text;
    if (!t.jump.empty()) text += " via jump " + visibleText(t.jump);
    if (t.localPort) text += "  port " + std::to_string(*t.localPort);
    if (!t.socks) text += "  no SOCKS";
    for (const auto& forward : t.localForwards) text += "  -L " + visibleText(forward);
    for (const auto& forward : t.remoteForwards) text += "  -R " + visibleText(forward);
    return text;
}

// An unset local port and an empty jump host become JSON null rather than being left out, so every
// tunnel object has all five keys.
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

// Both forms number the profiles by their position in the service's list, and that index is what
// is printed.
void printProfiles(bool json, bool showSecrets) {
    const auto entries = profileService().list();
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ProfileEntry& entry = entries[i];
            auto object = toJson(*entry.profile);
            // The secret fields are erased after toJson, so they reach the output only with
            // --show-secrets.
            if (!showSecrets) {
                for (const char* field : kSecretFields) object.erase(field);
            }
            // These keys are set after toJson, so they overwrite any keys of the same names in the
            // profile's dictionary form; an empty name becomes null.
            object["name"] =
                entry.name.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(entry.name);
            object["index"] = i;
            object["active"] = entry.inUse;
            object["tunnel"] = tunnelJson(entry.tunnel);
            array.push_back(std::move(object));
        }
        // The JSON form is printed even when there are no profiles, as []; the hint below belongs
        // to the text form only and goes to standard error.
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
        // An auth_method of 1 is listed as a key profile with its key path; any other value is
        // listed as password.
        const std::string auth = integerValue(p.auth_method()) == 1
                                     ? "key " + fieldText(p.privatekey_path())
                                     : std::string("password");
        // Each line holds "* " for the profile in use or two spaces otherwise, then the index, id,
        // optional [name], destination and authentication, followed by the proxy and tunnel
        // suffixes.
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
void addProfile(const Arguments& given) {
    // add's options give --port the fallback 22, and this line carries that port into the changes
    // even when --port was not typed.
    ProfileChanges changes = profileChanges(given);
    changes.port = given.number("--port");
    std::string serverPassword;
    // Bound to the string before anything is read into it, so it is in place on every later exit,
    // including the throws below.
    const WipeOnExit wipePassword(serverPassword);
    if (given.given("--server-password-stdin")) {
        // Refused before standard input is read, so a password profile never consumes the secret.
        if (!changes.key) {
            throw CliError(
                "--server-password-stdin is for a key profile (--key); a password profile's "
                "password is stored with 'moletrail password set'");
        }
        serverPassword = readSecret("Server password: ");
        requireText(serverPassword, "the password");
        // An empty reply is refused before the service is called, so no profile is added.
        if (serverPassword.empty()) throw CliError("an empty password is not stored");
    }
    // An empty serverPassword means none was asked for. tunnelChanges starts from a default
    // TunnelOptions because a new profile has no stored tunnel.
    const ProfileOutcome outcome = profileService().add(std::move(changes), given.text("--name"),
                                                        tunnelChanges(given, {}), serverPassword);
    // Flushed before report writes to standard error, so the id comes first when both streams
    // share a terminal.
    std::cout << outcome.id << '\n' << std::flush;
    report(outcome, std::cerr);
}

void listProfiles(const Arguments& given) {
    printProfiles(given.given("--json"), given.given("--show-secrets"));
}

void removeProfile(const Arguments& given) {
    // The removal and the cleanup of secrets are the service's work; --use, when given, names the
    // profile to make current afterwards.
    report(profileService().remove(given.text("profile"), given.given("--keep-secrets"),
                                   given.text("--use")));
}

void renameProfile(const Arguments& given) {
    // The new name is passed as typed, including "", which the command's help says removes the
    // name.
    report(profileService().rename(given.text("profile"), given.text("name")));
}

void forgetHostKey(const Arguments& given) {
    report(profileService().forgetHostKey(given.text("profile")));
}

void useProfile(const Arguments& given) {
    report(profileService().use(given.text("profile")));
}

}  // namespace

// The profile lambda varies only the help text, so every command's profile argument has the same
// name and placeholder. The edit and import commands are built in their own files and sit between
// add and remove.
std::vector<Command> profileCommands() {
    const auto profile = [](const char* help) { return argument("profile", help, "<profile>"); };
    return {
        group("profile", "Manage connection profiles"),
        command("profile list", "List the stored profiles (* = in use)",
                {flag("--json",
                      "Print the profiles' dictionary forms as JSON, each with its index and "
                      "whether it is the one in use"),
                 flag("--show-secrets", "Include the proxy password (left out by default)")},
                listProfiles),
        command("profile add", "Add a profile; prints its id", profileOptions(false), addProfile),
        profileEditCommand(),
        profileImportCommand(),
        command("profile remove",
                "Remove a profile, with its stored password or passphrase and key copy unless "
                "another profile uses them",
                {profile("name, id or index").required(),
                 flag("--keep-secrets", "Leave the stored secret and the key copy where they are"),
                 option("--use",
                        "Make this profile (name, id or index) the one in use afterwards; "
                        "without it, removing the profile in use leaves none in use",
                        "<profile>")},
                removeProfile),
        command(
            "profile rename", "Name a profile (or rename it); \"\" removes the name",
            {profile("name, id or index").required(), argument("name", "The new name").required()},
            renameProfile),
        command("profile forget-host-key",
                "Accept a server's new host key: forget the recorded one, so the next connection "
                "records the key the server has now",
                {profile("name, id or index (default: the profile in use)")}, forgetHostKey),
        command("profile use", "Make a profile the one in use",
                {profile("name, id or index").required()}, useProfile),
    };
}

}  // namespace moletrail::cli
