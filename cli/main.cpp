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
    addCommands(app, commandTable());
    // The settings reach the library, and askpass-helper started by
    // connect, through the environment.
    app.parse_complete_callback([&app] {
        const Arguments given(app);
        if (given.given("--preferences")) {
            ::setenv("MOLETRAIL_PREFERENCES", given.text("--preferences").c_str(), 1);
        }
        if (given.given("--keychain")) {
            ::setenv("MOLETRAIL_KEYCHAIN", given.text("--keychain").c_str(), 1);
        }
        const char* chosen = std::getenv("MOLETRAIL_KEYCHAIN");
        if (chosen && *chosen && !moletrail::isKeychainSetting(chosen)) {
            throw CliError(std::string("MOLETRAIL_KEYCHAIN=") + chosen +
                           " names no keychain (use secret-service, file or file:PATH)");
        }
        if (!given.given("--verbose")) ::setenv("MOLETRAIL_LOG", "quiet", 1);
        // Before any command writes a log, a preference or a known host.
        if (const auto problem = moletrail::ownDirectoriesProblem()) throw CliError(*problem);
    });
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
