// moletrail: the command-line front end. It does, for a Linux user, the main
// application's part: profiles, secrets in the keychain, imported keys,
// sealing, and the connection itself.
#include <cstdlib>
#include <iostream>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/usage_check.h"
#include "platform/keychain/keychain.h"
#include "platform/system/own_directory.h"
#include "platform/system/process_hardening.h"

namespace {

// Usage errors (a mistyped command or option, a missing argument) end with
// this status, as is usual for command-line programs.
constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace moletrail::cli;
    moletrail::disableCoreDumps();
    CLI::App app{"Moletrail: keep an SSH connection open and offer it as a local SOCKS proxy",
                 "moletrail"};
    app.require_subcommand(1);
    std::string preferences;
    std::string keychain;
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose,
                 "Also show the log lines of the library and of askpass-helper");
    app.add_option("--preferences", preferences,
                   "Preference file (default: $XDG_CONFIG_HOME/moletrail/...)");
    app.add_option("--keychain", keychain,
                   "secret-service, file or file:PATH (default: the Secret Service when it "
                   "answers, else the file)")
        ->check(
            [](const std::string& value) {
                return moletrail::isKeychainSetting(value)
                           ? std::string()
                           : "'" + value +
                                 "' is not a keychain (use secret-service, file or "
                                 "file:PATH)";
            },
            "KEYCHAIN");
    // The settings reach the library, and askpass-helper started by
    // connect, through the environment.
    app.parse_complete_callback([&] {
        if (!preferences.empty()) ::setenv("MOLETRAIL_PREFERENCES", preferences.c_str(), 1);
        if (!keychain.empty()) ::setenv("MOLETRAIL_KEYCHAIN", keychain.c_str(), 1);
        const char* chosen = std::getenv("MOLETRAIL_KEYCHAIN");
        if (chosen && *chosen && !moletrail::isKeychainSetting(chosen)) {
            throw CliError(std::string("MOLETRAIL_KEYCHAIN=") + chosen +
                           " names no keychain (use secret-service, file or file:PATH)");
        }
        if (!verbose) ::setenv("MOLETRAIL_LOG", "quiet", 1);
        // Before any command writes a log, a preference or a known host.
        if (const auto problem = moletrail::ownDirectoriesProblem()) throw CliError(*problem);
    });
    addProfileCommands(app);
    addPasswordCommands(app);
    addKeyCommands(app);
    addHandoverCommands(app);
    addConnectCommand(app);
    addSettingsCommand(app);
    addEnvCommand(app);
    addAgentCommands(app);
    addWindowCommand(app);
    // Set after the commands are added, so it stays on this page: a
    // command's page says what its own exit status means.
    app.footer(
        "Exit status: 0 done, 1 failed (one line on standard error says why), 2 a usage "
        "error.");
    app.set_version_flag("--version", std::string("moletrail ") + MOLETRAIL_VERSION);
    if (argc == 1) {  // no command: what there is to do
        std::cout << app.help();
        return 0;
    }
    if (const auto mistyped = mistypedWord(app, argc, argv)) {
        std::cerr << "moletrail: " << *mistyped << "\nRun 'moletrail --help' for the commands.\n";
        return kUsageError;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::cerr << "moletrail: " << error.what()
                  << "\nRun 'moletrail --help' for the commands.\n";
        return kUsageError;
    } catch (const CliError& error) {
        if (*error.what()) std::cerr << "moletrail: " << error.what() << '\n';
        return error.status();
    } catch (const std::exception& error) {
        std::cerr << "moletrail: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
