// moletrail ssh-args|seal|unseal|migrate
#include <cstdlib>
#include <iostream>

#include "app/json_text.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/ssh_invocation.h"
#include "handover/text_encodings.h"
#include "profiles/service/stored_lists.h"

namespace moletrail::cli {

namespace {

// Prints each ssh argument derived from the found profile on its own line, so a script can read
// them line by line.
void printSshArguments(const Arguments& given) {
    FoundProfile found = findProfile(given.text("profile"));
    for (const auto& arg : sshArguments(found.profile())) std::cout << arg << '\n';
}

void seal(const Arguments& given) {
    FoundProfile found = findProfile(given.text("profile"));
    std::cout << QMProxy::encryptServerInfo(found.profile()) << '\n';
}

void unseal(const Arguments& given) {
    // Both inputs come only from the environment; an unset variable reaches decryptServerInfo as
    // no value rather than as empty text.
    const char* sealed = std::getenv("MOLETRAIL_SERVER_INFO");
    const char* home = std::getenv("MOLETRAIL_USER_HOME");
    auto profile =
        QMProxy::decryptServerInfo(sealed ? std::optional<std::string_view>(sealed) : std::nullopt,
                                   home ? std::optional<std::string_view>(home) : std::nullopt);
    if (!profile) {
        throw CliError(
            "MOLETRAIL_SERVER_INFO does not open with the lock file in MOLETRAIL_USER_HOME");
    }
    // With --json the whole dictionary form is printed, indented by two; otherwise each field is
    // printed as a key=value line through fieldText.
    if (given.given("--json")) {
        std::cout << app::jsonText(toJson(*profile), 2) << '\n';
        return;
    }
    for (const auto& [key, value] : profile->dictionaryValue()) {
        std::cout << key << '=' << fieldText(value) << '\n';
    }
}

void migrate(const Arguments&) {
    std::size_t migrated = 0;
    // Load, upgrade and save happen under one hold of the store's lock.
    updateStore([&] {
        auto profiles = loadProfiles();
        const std::size_t before = profiles.size();
        QMProxy::upgrade1(profiles);
        QMProxy::upgrade2(profiles);
        // Counts the profiles the two upgrades added, and the file is written only when there are
        // some: 3 profiles before and 5 after prints "migrated 2 profile(s)".
        migrated = profiles.size() - before;
        if (migrated != 0) saveProfiles(profiles);
    });
    std::cout << "migrated " << migrated << " profile(s)\n";
}

}  // namespace

// seal, unseal and migrate check and move stored data, not for daily use:
// the help lists them apart.
std::vector<Command> handoverCommands() {
    // The same argument definition is shared by ssh-args and seal.
    const auto profile =
        argument("profile", "name, id or index (default: the profile in use)", "<profile>");
    return {
        command("ssh-args", "Print the ssh options of a profile, one per line", {profile},
                printSshArguments),
        advanced(command("seal", "Print the sealed hand-over text of a profile", {profile}, seal)),
        advanced(command(
            "unseal", "Open MOLETRAIL_SERVER_INFO with MOLETRAIL_USER_HOME and print the profile",
            {flag("--json", "Print the dictionary form as JSON")}, unseal)),
        advanced(command("migrate", "Turn both older settings layouts into profiles", {}, migrate)),
    };
}

}  // namespace moletrail::cli
