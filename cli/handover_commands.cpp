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

void addHandoverCommands(CLI::App& app) {
    static std::string argsReference;
    auto* args = app.add_subcommand("ssh-args", "Print the ssh options of a profile, one per line");
    args->add_option("profile", argsReference, "name, id or index (default: the profile in use)");
    args->callback([] {
        FoundProfile found = findProfile(argsReference);
        for (const auto& arg : sshArguments(found.profile())) std::cout << arg << '\n';
    });

    static std::string sealReference;
    // Commands for checking and moving stored data, not for daily use: the
    // help lists them apart.
    constexpr const char* kAdvanced = "Advanced";
    auto* seal = app.add_subcommand("seal", "Print the sealed hand-over text of a profile");
    seal->group(kAdvanced);
    seal->add_option("profile", sealReference, "name, id or index (default: the profile in use)");
    seal->callback([] {
        FoundProfile found = findProfile(sealReference);
        std::cout << QMProxy::encryptServerInfo(found.profile()) << '\n';
    });

    static bool json = false;
    auto* unseal = app.add_subcommand(
        "unseal", "Open MOLETRAIL_SERVER_INFO with MOLETRAIL_USER_HOME and print the profile");
    unseal->group(kAdvanced);
    unseal->add_flag("--json", json, "Print the dictionary form as JSON");
    unseal->callback([] {
        const char* sealed = std::getenv("MOLETRAIL_SERVER_INFO");
        const char* home = std::getenv("MOLETRAIL_USER_HOME");
        auto profile = QMProxy::decryptServerInfo(
            sealed ? std::optional<std::string_view>(sealed) : std::nullopt,
            home ? std::optional<std::string_view>(home) : std::nullopt);
        if (!profile) {
            throw CliError(
                "MOLETRAIL_SERVER_INFO does not open with the lock file in MOLETRAIL_USER_HOME");
        }
        if (json) {
            std::cout << app::jsonText(toJson(*profile), 2) << '\n';
            return;
        }
        for (const auto& [key, value] : profile->dictionaryValue()) {
            std::cout << key << '=' << fieldText(value) << '\n';
        }
    });

    auto* migrate = app.add_subcommand("migrate", "Turn both older settings layouts into profiles");
    migrate->group(kAdvanced);
    migrate->callback([] {
        std::size_t migrated = 0;
        updateStore([&] {
            auto profiles = loadProfiles();
            const std::size_t before = profiles.size();
            QMProxy::upgrade1(profiles);
            QMProxy::upgrade2(profiles);
            migrated = profiles.size() - before;
            if (migrated != 0) saveProfiles(profiles);
        });
        std::cout << "migrated " << migrated << " profile(s)\n";
    });
}

}  // namespace moletrail::cli
